// SPDX-License-Identifier: BSD-2-Clause
// TLS pass-through through the built binary: a listener without certificates routes by the hello's server
// name and offered protocols to openssl s_server and gnutls-serv backends, whose own certificates reach
// the client; the hello split over segments and records; bad hellos closed without a dial, logged and
// counted; the PROXY header on both sides; routes changed by a reload under load; a drain.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/client_hello_bytes.h"
#include "support/daemon.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/process.h"
#include "support/reload_peer.h"
#include "support/tls_peers.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One self-signed certificate per backend name: the client sees which backend it reached by its subject.
struct Backends {
  TempDir dir;
  std::map<std::string, CertFiles> certs;

  Backends() {
    CertMaker make(dir);
    for (const char* name : {"a.test", "b.test", "c.test"})
      certs[name] =
          make.selfSigned(name, {.commonName = name, .dnsNames = {name}, .extendedKeyUsages = {"serverAuth"}});
  }
};

const Backends& backends() {
  static const Backends made;
  return made;
}

Json connectTo(int port) {
  Json connect = endpointJson(port);
  connect["timeout"] = 5;
  return connect;
}

Json route(Json sni, int port) { return {{"sni", std::move(sni)}, {"connect", connectTo(port)}}; }

RunResult sClient(int port, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof"};
  args.insert(args.end(), extra.begin(), extra.end());
  return runProgram(
      {.args = args, .program = peerProgram("openssl"), .stdinText = "GET / HTTP/1.0\r\n\r\n", .timeout = 15s});
}

std::string shown(const RunResult& result) { return "stdout:\n" + result.out + "\nstderr:\n" + result.err; }

struct PeerCase {
  const char* name;
  std::vector<std::string> client;  // s_client's options
  std::string presented;            // the subject the client must see
};

class PassThroughPeers : public testing::TestWithParam<PeerCase> {};

// Routed by name (a.test to s_server, *.c.test to gnutls-serv) or by offered protocol (h2 to the b.test
// s_server), the client completes its handshake with the backend itself.
TEST_P(PassThroughPeers, BackendsOwnCertificateReachesTheClient) {
  const PeerCase& c = GetParam();
  int aPort = 0, bPort = 0;
  const auto a = startOpensslServer(
      aPort, {"-cert", backends().certs.at("a.test").cert, "-key", backends().certs.at("a.test").key, "-www"});
  const auto b = startOpensslServer(bPort, {"-cert", backends().certs.at("b.test").cert, "-key",
                                            backends().certs.at("b.test").key, "-www", "-alpn", "h2"});
  const int cPort = freePort();
  const auto gnutls = startGnutlsServer(cPort, {"--x509certfile", backends().certs.at("c.test").cert, "--x509keyfile",
                                                backends().certs.at("c.test").key, "--http"});
  const int port = freePort();
  Json alpnRoute = {{"alpn", {"h2"}}, {"connect", connectTo(bPort)}};
  Daemon daemon(
      configJson({{{"listen", endpointJson(port)},
                   {"routes", Json::array({alpnRoute, route({"a.test"}, aPort), route({"*.c.test"}, cPort)})}}}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  const RunResult r = sClient(port, c.client);
  EXPECT_NE(r.out.find("subject=CN = " + c.presented + "\n"), std::string::npos) << shown(r) << daemon.err();
  EXPECT_NE(r.out.find("HTTP/1.0 200"), std::string::npos) << shown(r);
}

INSTANTIATE_TEST_SUITE_P(
    PassThrough, PassThroughPeers,
    testing::Values(PeerCase{"ByNameToOpenssl", {"-servername", "a.test"}, "a.test"},
                    PeerCase{"ByWildcardToGnutls", {"-servername", "www.c.test"}, "c.test"},
                    PeerCase{"ByOfferedAlpnFirst", {"-servername", "a.test", "-alpn", "spdy/3,h2"}, "b.test"},
                    PeerCase{"TlsOneTwo", {"-servername", "a.test", "-tls1_2"}, "a.test"}),
    test::ByCaseName());

// A backend that keeps everything it is sent.
struct Recorder {
  std::mutex mutex;
  std::string bytes;
  Server server{[this](Conn& conn) {
    const std::string got = conn.readAll();
    const std::lock_guard<std::mutex> lock(mutex);
    bytes = got;
  }};
  std::string received() {
    const std::lock_guard<std::mutex> lock(mutex);
    return bytes;
  }
};

// A pass-through tunnel to one recorder for every name under test.
Json recorderTunnel(int port, int backendPort) {
  return {{"listen", endpointJson(port)}, {"routes", Json::array({route({"a.test", "*.a.test"}, backendPort)})}};
}

struct SplitCase {
  const char* name;
  std::string hello;
  size_t pieces;  // sent one after another, each in a write of its own
};

class PassThroughSplit : public testing::TestWithParam<SplitCase> {};

// However the hello comes, the backend gets every byte from the first one on, in order.
TEST_P(PassThroughSplit, BackendGetsEveryByte) {
  const SplitCase& c = GetParam();
  Recorder backend;
  const int port = freePort();
  Daemon daemon(configJson({recorderTunnel(port, backend.server.port())}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn conn = Conn::dial("127.0.0.1", port);
  ASSERT_TRUE(conn.valid());
  const std::string sent = c.hello + "after the hello";
  const size_t piece = (c.hello.size() + c.pieces - 1) / c.pieces;
  for (size_t at = 0; at < c.hello.size(); at += piece) {
    ASSERT_TRUE(conn.sendAll(c.hello.substr(at, piece)));
    // Apart in time, so the tunnel sees the pieces arrive one by one; no outcome depends on the pause.
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(conn.sendAll("after the hello"));
  conn.shutdownSend();
  EXPECT_TRUE(conn.atEnd());
  ASSERT_TRUE(waitUntil([&] { return backend.received().size() == sent.size(); })) << daemon.err();
  EXPECT_EQ(backend.received(), sent);
}

INSTANTIATE_TEST_SUITE_P(
    PassThrough, PassThroughSplit,
    testing::Values(SplitCase{"OneSegment", helloRecord({}), 1},
                    SplitCase{"ThreeSegments", helloRecord({.alpn = {"h2"}}), 3},
                    SplitCase{"SegmentsOfFiveBytes", helloRecord({}), 30},
                    SplitCase{"FourRecords", inRecords(helloMessage({.serverName = "X.A.TEST"}), 40), 1},
                    SplitCase{"RecordsAcrossSegments", inRecords(helloMessage({.padding = 3000}), 700), 5}),
    test::ByCaseName());

struct BadCase {
  const char* name;
  std::string sent;
  bool endsSending;  // the client ends its side after sending
  std::string reason;
};

class PassThroughRefused : public testing::TestWithParam<BadCase> {};

// A client without a usable hello is closed without a dial; its line says why, and so does the counter.
TEST_P(PassThroughRefused, ClosedWithoutDial) {
  const BadCase& c = GetParam();
  Server backend(echoBack);
  const int port = freePort();
  Json tunnel = recorderTunnel(port, backend.port());
  tunnel["listen"]["handshake-timeout"] = 1;
  Metered metered(std::vector<Json>{tunnel});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();

  Conn conn = Conn::dial("127.0.0.1", port);
  ASSERT_TRUE(conn.valid());
  ASSERT_TRUE(conn.sendAll(c.sent));
  if (c.endsSending) conn.shutdownSend();
  if (c.reason == "no_route") EXPECT_EQ(conn.readAll(), "\x15\x03\x01\x00\x02\x02\x70"s);  // unrecognized_name
  else EXPECT_TRUE(conn.atEnd());
  const std::string label = "<127.0.0.1:" + std::to_string(port) + " -> :0>";
  const std::string series = "ferrygate_route_refusals_total{tunnel=\"" + label + "\",reason=\"" + c.reason + "\"}";
  ASSERT_TRUE(waitUntil([&] { return sampleValue(metered.page(), series) == 1; })) << metered.page();
  // Accepted in order: once the probe is in, a dial made for the client would have been counted before it.
  Conn probe = Conn::dial("127.0.0.1", backend.port());
  ASSERT_TRUE(waitUntil([&] { return backend.accepted() >= 1; }));
  EXPECT_EQ(backend.accepted(), 1);
}

const std::string kTruncatedExtension =
    helloRecord({.serverName = std::nullopt, .moreExtensions = "\x00\x10\x00\xff\x00"s});

INSTANTIATE_TEST_SUITE_P(
    PassThrough, PassThroughRefused,
    testing::Values(BadCase{"HttpRequest", "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", false, "not_tls"},
                    BadCase{"MalformedExtension", kTruncatedExtension, false, "malformed"},
                    BadCase{"NoServerName", helloRecord({.serverName = std::nullopt}), false, "no_sni"},
                    BadCase{"ServerNameOf256Bytes", helloRecord({.serverName = std::string(256, 'a')}), false,
                            "bad_sni"},
                    BadCase{"ServerNameWithNul", helloRecord({.serverName = "a.test\0x"s}), false, "bad_sni"},
                    BadCase{"OverTheBound", inRecords(helloMessage({.padding = 20000})), false, "too_large"},
                    BadCase{"EndedHalfway", helloRecord({}).substr(0, 30), true, "truncated"},
                    BadCase{"SilentPastTheLimit", "", false, "timeout"},
                    BadCase{"NameNoRouteTakes", helloRecord({.serverName = "b.test"}), false, "no_route"}),
    test::ByCaseName());

// The listener's per-client rules judge a pass-through client before its hello is read: a denied source is
// closed without a dial and counted as refused, not as a bad hello; a source the rules let in is routed.
TEST(PassThrough, SourceRulesComeBeforeTheHello) {
  Server backend(echoBack);
  const int port = freePort();
  Json tunnel = recorderTunnel(port, backend.port());
  tunnel["listen"]["source-deny"] = {"127.0.0.2/32"};
  Metered metered(std::vector<Json>{tunnel});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();

  Conn denied = Conn::dialFrom("127.0.0.2", "127.0.0.1", port);
  ASSERT_TRUE(denied.valid());
  denied.sendAll(helloRecord({}));
  EXPECT_TRUE(denied.atEnd());
  const std::string label = "<127.0.0.1:" + std::to_string(port) + " -> :0>";
  const std::string refused = "ferrygate_clients_refused_total{tunnel=\"" + label + "\",reason=\"source_denied\"}";
  ASSERT_TRUE(waitUntil([&] { return sampleValue(metered.page(), refused) == 1; })) << metered.page();
  EXPECT_EQ(backend.accepted(), 0);
  EXPECT_EQ(metered.page().find("ferrygate_route_refusals_total{tunnel=\"" + label + "\",reason=\"no_sni\"} 1"),
            std::string::npos);

  Conn allowed = Conn::dialFrom("127.0.0.3", "127.0.0.1", port);
  ASSERT_TRUE(allowed.valid());
  ASSERT_TRUE(allowed.sendAll(helloRecord({})));
  ASSERT_TRUE(waitUntil([&] { return backend.accepted() == 1; }));
}

// A name no route takes gets the unrecognized_name alert, as a TLS server would send it; the log says why.
TEST(PassThrough, UnknownNameGetsUnrecognizedName) {
  Server backend(echoBack);
  const int port = freePort();
  Json config = configJson({recorderTunnel(port, backend.port())});
  config["log"] = "errors";
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const RunResult r = sClient(port, {"-servername", "b.test"});
  EXPECT_NE(r.err.find("alert number 112"), std::string::npos) << shown(r);
  ASSERT_TRUE(daemon.waitForReports(" end=route_refused:no_route\n", 1)) << daemon.err();
  EXPECT_EQ(backend.accepted(), 0);
}

// Behind a balancer's PROXY header, the hello after it routes; the backend gets a header of the tunnel's
// own, naming the balancer's client, then the hello from its first byte.
TEST(PassThrough, AcceptsAndSendsTheProxyHeader) {
  Recorder backend;
  const int port = freePort();
  Json tunnel = recorderTunnel(port, backend.server.port());
  tunnel["listen"]["accept-proxy"] = true;
  tunnel["routes"][0]["connect"]["proxy-protocol"] = "v1";
  Daemon daemon(configJson({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn conn = Conn::dial("127.0.0.1", port);
  ASSERT_TRUE(conn.valid());
  const std::string hello = helloRecord({});
  ASSERT_TRUE(conn.sendAll("PROXY TCP4 192.0.2.1 127.0.0.1 56324 443\r\n" + hello));
  conn.shutdownSend();
  EXPECT_TRUE(conn.atEnd());
  const std::string expected = "PROXY TCP4 192.0.2.1 127.0.0.1 56324 " + std::to_string(port) + "\r\n" + hello;
  ASSERT_TRUE(waitUntil([&] { return backend.received().size() == expected.size(); })) << daemon.err();
  EXPECT_EQ(backend.received(), expected);
}

// The bytes of one pass-through exchange: a hello for `name` and a payload, echoed back by the backend.
bool exchanged(int port, const std::string& name, const std::string& payload) {
  Conn conn = Conn::dial("127.0.0.1", port);
  if (!conn.valid()) return false;
  const std::string sent = helloRecord({.serverName = name}) + payload;
  if (!conn.sendAll(sent)) return false;
  return conn.readExactly(sent.size()) == sent;
}

// A backend that echoes and counts whom it served.
struct EchoBackend {
  Server server{echoBack};
};

// A reload that moves a name to another route's backend while clients keep coming: every client is served,
// the clients after the reload reach the new backend, and the route's counter goes on (its label is kept).
TEST(PassThroughReload, RoutesChangeUnderLoad) {
  EchoBackend first, second;
  const int port = freePort();
  const auto tunnelTo = [&](int backendPort) {
    return Json{{"listen", endpointJson(port)},
                {"routes", Json::array({route({"a.test"}, backendPort), route({"z.test"}, backendPort)})}};
  };
  Metered metered(std::vector<Json>{tunnelTo(first.server.port())});
  Daemon& daemon = metered.daemon;
  ASSERT_TRUE(daemon.started()) << daemon.err();

  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, failed{0};
  std::thread load([&] {
    for (int i = 0; i < 2000 && !stop; ++i)
      (exchanged(port, "a.test", "load " + std::to_string(i)) ? served : failed)++;
  });
  ASSERT_TRUE(waitUntil([&] { return served > 20; }));
  writeConfig(daemon.dir(), Metered::withMetrics({tunnelTo(second.server.port())}, metered.metricsPort));
  ASSERT_TRUE(reloadAndWait(daemon, 1)) << daemon.err();
  const int before = second.server.accepted();
  ASSERT_TRUE(waitUntil([&] { return second.server.accepted() > before + 20; })) << daemon.err();
  stop = true;
  load.join();
  EXPECT_EQ(failed, 0);
  const std::string series =
      "ferrygate_route_connections_total{tunnel=\"<127.0.0.1:" + std::to_string(port) + " -> :0>\",route=\"0\"}";
  EXPECT_TRUE(metered.reaches(series, served)) << metered.page();
}

// A drain lets an open pass-through relay finish; the listener takes no one meanwhile.
TEST(PassThroughDrain, OpenRelayFinishes) {
  EchoBackend backend;
  const int port = freePort();
  Json config = configJson({recorderTunnel(port, backend.server.port())});
  config["drain-timeout"] = 20;
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn conn = Conn::dial("127.0.0.1", port);
  ASSERT_TRUE(conn.valid());
  const std::string hello = helloRecord({});
  ASSERT_TRUE(conn.sendAll(hello));
  ASSERT_EQ(conn.readExactly(hello.size()), hello);
  kill(daemon.child().pid(), SIGTERM);
  ASSERT_TRUE(daemon.waitForReports("draining 1 connections for up to", 1)) << daemon.err();
  EXPECT_FALSE(exchanged(port, "a.test", "late"));
  expectDrainedRelayFinishes(conn, daemon);
}

}  // namespace
}  // namespace ferrygate::test
