// SPDX-License-Identifier: BSD-2-Clause
// Per-client rules through the built binary: clients from several loopback sources (127.0.0.x, ::1) and
// sources announced by a PROXY header, judged by "source-allow"/"source-deny", held to
// "max-connections-per-client" and "connections-per-second-per-client"; refusals counted and logged; the
// table of sources bounded; counts kept across reloads under load, through a drain and with resumed
// sessions.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/daemon.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_peers.h"
#include "support/reload_peer.h"
#include "support/tls_peers.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

bool isV6(const std::string& host) { return host.find(':') != std::string::npos; }

// One exchange from `source`: true when the tunnel relayed it, false when it closed the client unread.
bool echoesFrom(const std::string& source, int port, const std::string& header = "") {
  Conn conn = Conn::dialFrom(source, isV6(source) ? "::1" : "127.0.0.1", port);
  if (!conn.valid() || !conn.sendAll(header + "ping")) return false;
  conn.shutdownSend();
  return conn.readAll() == "ping";
}

// A connection from `source` held open once the relay is up; invalid when the tunnel closed it.
Conn heldFrom(const std::string& source, int port, const std::string& header = "") {
  Conn conn = Conn::dialFrom(source, isV6(source) ? "::1" : "127.0.0.1", port);
  if (!conn.valid() || !conn.sendAll(header + "hold") || conn.readExactly(4) != "hold") return Conn();
  return conn;
}

// A place is given back once the connection's end has been handled, a little after its client saw it: a
// held connection from `source` once the tunnel lets one in (invalid when it never does).
Conn heldOnceFree(const std::string& source, int port) {
  Conn conn;
  waitUntil([&] {
    conn = heldFrom(source, port);
    return conn.valid();
  });
  return conn;
}

std::string announcing(const std::string& source) { return "PROXY TCP4 " + source + " 198.51.100.7 56324 443\r\n"; }

// A daemon with the metrics endpoint and the errors log, in front of one plain tunnel to an echo server
// whose listen side has `rules` besides its address.
// `shape` may change the tunnel further.
struct Limited {
  explicit Limited(const Json& rules, const std::string& host = "127.0.0.1", int64_t drainSeconds = 0,
                   const std::function<void(Json&)>& shape = {})
      : port(freePort(host == "" ? "::" : host)) {
    tunnel = tunnelJson(port, echo.port());
    tunnel["listen"]["address"] = host;
    tunnel["listen"].update(rules);
    if (shape) shape(tunnel);
    config = Metered::withMetrics({tunnel}, metricsPort);
    config["log"] = "errors";
    if (drainSeconds > 0) config["drain-timeout"] = drainSeconds;
    daemon = std::make_unique<Daemon>(config);
  }
  std::string label() const {
    return "<" + tunnel["listen"]["address"].get<std::string>() + ":" + std::to_string(port) +
           " -> 127.0.0.1:" + std::to_string(tunnel["connect"]["port"].get<int>()) + ">";
  }
  double refused(const std::string& reason) {
    const std::optional<std::string> page = httpGet(metricsPort);
    if (!page) return -1;
    return sampleValue(*page, series("clients_refused_total", label(), "reason=\"" + reason + "\"")).value_or(-1);
  }
  double metric(const std::string& name, const std::string& more = "") {
    const std::optional<std::string> page = httpGet(metricsPort);
    if (!page) return -1;
    return sampleValue(*page, series(name, label(), more)).value_or(-1);
  }

  Server echo{echoBack};
  int port;
  int metricsPort = freePort();
  Json tunnel;
  Json config;
  std::unique_ptr<Daemon> daemon;
};

struct SourceCase {
  const char* name;
  std::string listenHost;  // "": every address
  Json rules;
  std::string source;
  bool admitted;
};

class ClientSources : public testing::TestWithParam<SourceCase> {};

// A source the rules let in is relayed; any other is closed unread, never dialled for, counted and logged
// under its own address.
TEST_P(ClientSources, RulesJudgeThePeersAddress) {
  const SourceCase& c = GetParam();
  Limited limited(c.rules, c.listenHost);
  ASSERT_TRUE(limited.daemon->started()) << limited.daemon->err();
  EXPECT_EQ(echoesFrom(c.source, limited.port), c.admitted) << limited.daemon->err();
  // Accepted in order: once the probe is in, a dial made for the client would have been counted before it.
  Conn probe = Conn::dial("127.0.0.1", limited.echo.port());
  ASSERT_TRUE(waitUntil([&] { return limited.echo.accepted() >= (c.admitted ? 2 : 1); }));
  EXPECT_EQ(limited.echo.accepted(), c.admitted ? 2 : 1);
  EXPECT_EQ(limited.refused("source_denied"), c.admitted ? 0 : 1);
  if (c.admitted) return;
  ASSERT_TRUE(limited.daemon->waitForReports(" end=client_refused:source_denied\n", 1)) << limited.daemon->err();
  const std::string peer =
      isV6(c.source) ? "[" + c.source + "]" : (c.listenHost.empty() ? "[::ffff:" + c.source + "]" : c.source);
  EXPECT_NE(limited.daemon->err().find(" client=" + peer + ":"), std::string::npos) << limited.daemon->err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientSources,
    testing::Values(
        SourceCase{"AllowNamesTheSource", "127.0.0.1", {{"source-allow", {"127.0.0.2"}}}, "127.0.0.2", true},
        SourceCase{"AllowLeavesOtherSourcesOut", "127.0.0.1", {{"source-allow", {"127.0.0.2"}}}, "127.0.0.3", false},
        SourceCase{"DenyPrefixHoldsTheSource", "127.0.0.1", {{"source-deny", {"127.0.0.0/30"}}}, "127.0.0.3", false},
        SourceCase{"DenyPrefixLeavesOthersIn", "127.0.0.1", {{"source-deny", {"127.0.0.0/30"}}}, "127.0.0.4", true},
        SourceCase{"DenyWinsInsideAllow",
                   "127.0.0.1",
                   {{"source-allow", {"127.0.0.0/8"}}, {"source-deny", {"127.0.0.5"}}},
                   "127.0.0.5",
                   false},
        SourceCase{"AllowAroundADeny",
                   "127.0.0.1",
                   {{"source-allow", {"127.0.0.0/8"}}, {"source-deny", {"127.0.0.5"}}},
                   "127.0.0.6",
                   true},
        SourceCase{"V6Allowed", "::1", {{"source-allow", {"::1/128"}}}, "::1", true},
        SourceCase{"V6OutsideEveryAllow", "::1", {{"source-allow", {"127.0.0.0/8", "fd00::/8"}}}, "::1", false},
        SourceCase{"V6DenyLeavesV4In", "127.0.0.1", {{"source-deny", {"::/0"}}}, "127.0.0.2", true},
        SourceCase{"EveryAddressV4ClientMatchesV4Entry", "", {{"source-allow", {"127.0.0.2"}}}, "127.0.0.2", true},
        SourceCase{"EveryAddressV4ClientDenied", "", {{"source-deny", {"127.0.0.2/32"}}}, "127.0.0.2", false}),
    test::ByCaseName());

// Behind "accept-proxy" the rules judge the source the header announces, not the balancer.
TEST(ClientLimits, AnnouncedSourceIsJudged) {
  Limited limited(
      Json::object({{"accept-proxy", true}, {"source-deny", {"192.0.2.0/24"}}, {"max-connections-per-client", 1}}));
  ASSERT_TRUE(limited.daemon->started()) << limited.daemon->err();
  EXPECT_FALSE(echoesFrom("127.0.0.1", limited.port, announcing("192.0.2.1")));
  EXPECT_TRUE(echoesFrom("127.0.0.1", limited.port, announcing("198.51.100.1")));
  // One connection per announced source, though every one comes from the same balancer.
  Conn first = heldFrom("127.0.0.1", limited.port, announcing("203.0.113.1"));
  ASSERT_TRUE(first.valid()) << limited.daemon->err();
  EXPECT_FALSE(heldFrom("127.0.0.1", limited.port, announcing("203.0.113.1")).valid());
  Conn other = heldFrom("127.0.0.1", limited.port, announcing("203.0.113.2"));
  EXPECT_TRUE(other.valid()) << limited.daemon->err();
  EXPECT_EQ(limited.refused("source_denied"), 1);
  EXPECT_EQ(limited.refused("client_limit"), 1);
  ASSERT_TRUE(limited.daemon->waitForReports(" end=client_refused:client_limit\n", 1)) << limited.daemon->err();
  EXPECT_NE(limited.daemon->err().find(" client=203.0.113.1:56324 "), std::string::npos) << limited.daemon->err();
  EXPECT_NE(limited.daemon->err().find(" client=192.0.2.1:56324 "), std::string::npos) << limited.daemon->err();
}

// haproxy in front, sending each client's address in a v2 header: the rules judge the clients behind it, from
// two loopback sources, though every connection comes from haproxy.
TEST(ClientLimits, HaproxyInFrontAnnouncesEachClient) {
  if (!havePeer("haproxy")) GTEST_SKIP() << "haproxy is not installed (scripts/install-deps installs it)";
  Limited limited(
      Json::object({{"accept-proxy", true}, {"accept-proxy-from", {"127.0.0.1"}}, {"source-deny", {"127.0.0.2"}}}));
  ASSERT_TRUE(limited.daemon->started()) << limited.daemon->err();
  const TempDir dir;
  const int front = freePort();
  const auto haproxy = startHaproxyFront(dir, "127.0.0.1", front, limited.port, "send-proxy-v2");
  EXPECT_TRUE(waitUntil([&] { return echoesFrom("127.0.0.3", front); })) << limited.daemon->err();
  EXPECT_FALSE(echoesFrom("127.0.0.2", front));
  EXPECT_EQ(limited.refused("source_denied"), 1);
  EXPECT_EQ(limited.metric("proxy_refused_total"), 0);
  ASSERT_TRUE(limited.daemon->waitForReports(" end=client_refused:source_denied\n", 1)) << limited.daemon->err();
  EXPECT_NE(limited.daemon->err().find(" client=127.0.0.2:"), std::string::npos) << limited.daemon->err();
}

// The count of one source is exact over every worker: its connections land on different workers (the
// least loaded takes each), and the limit holds all the same; other sources count on their own.
TEST(ClientLimits, MaxConnectionsPerClientHoldsOverWorkers) {
  constexpr int kLimit = 3;
  Limited limited(Json::object({{"max-connections-per-client", kLimit}}));
  ASSERT_TRUE(limited.daemon->started()) << limited.daemon->err();
  std::vector<Conn> held;
  for (int i = 0; i < kLimit; ++i) {
    held.push_back(heldFrom("127.0.0.2", limited.port));
    ASSERT_TRUE(held.back().valid()) << i << limited.daemon->err();
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(echoesFrom("127.0.0.2", limited.port)) << i;
  EXPECT_TRUE(echoesFrom("127.0.0.3", limited.port));
  EXPECT_EQ(limited.refused("client_limit"), 4);
  EXPECT_EQ(limited.metric("connections_active"), kLimit);
  held.front().close();
  // The place comes back once the relay has seen the end; the attempts before it are refused.
  EXPECT_TRUE(waitUntil([&] { return echoesFrom("127.0.0.2", limited.port); })) << limited.daemon->err();
  held.erase(held.begin());
  held.push_back(heldOnceFree("127.0.0.2", limited.port));
  ASSERT_TRUE(held.back().valid());
  EXPECT_FALSE(echoesFrom("127.0.0.2", limited.port));
}

// A source may open `burst` connections at once and then about `rate` a second; another source has a
// bucket of its own.
TEST(ClientLimits, RatePerClientWithBurst) {
  constexpr int kBurst = 5;
  constexpr int kAttempts = 40;
  Limited limited(Json::object({{"connections-per-second-per-client", 1}, {"connection-burst-per-client", kBurst}}));
  ASSERT_TRUE(limited.daemon->started()) << limited.daemon->err();
  const auto began = std::chrono::steady_clock::now();
  int admitted = 0;
  for (int i = 0; i < kAttempts; ++i) admitted += echoesFrom("127.0.0.2", limited.port) ? 1 : 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The bucket refills by one a second: however slow the machine, no more than that came in.
  EXPECT_GE(admitted, kBurst);
  EXPECT_LE(admitted, kBurst + static_cast<int>(std::ceil(seconds)));
  EXPECT_EQ(limited.refused("client_rate"), kAttempts - admitted);
  EXPECT_TRUE(echoesFrom("127.0.0.3", limited.port));
  ASSERT_TRUE(limited.daemon->waitForReports(" end=client_refused:client_rate\n", 1)) << limited.daemon->err();
}

// A flood of distinct sources (announced, as a balancer in front would) cannot grow the table past its
// bound: idle sources are forgotten oldest first, each one counted.
TEST(ClientLimits, SourceTableStaysWithinItsBound) {
  constexpr int kBound = 32;
  constexpr int kSources = 600;
  Limited limited(Json::object({{"accept-proxy", true},
                                {"connections-per-second-per-client", 1},
                                {"connection-burst-per-client", 1},
                                {"client-table-size", kBound}}));
  ASSERT_TRUE(limited.daemon->started()) << limited.daemon->err();
  const auto source = [](int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); };
  for (int i = 0; i < kSources; ++i) ASSERT_TRUE(echoesFrom("127.0.0.1", limited.port, announcing(source(i)))) << i;
  // The table holds at most the bound: every source beyond it made one be forgotten.
  EXPECT_GE(limited.metric("client_table_evictions_total"), kSources - kBound);
  EXPECT_LE(limited.metric("client_table_evictions_total"), kSources);
  EXPECT_EQ(limited.refused("client_rate"), 0);
  // The first source is long forgotten, so its bucket is full again.
  EXPECT_TRUE(echoesFrom("127.0.0.1", limited.port, announcing(source(0))));
}

struct EndCase {
  const char* name;
  bool tlsListener;
  bool backendUp;
  std::string sent;  // then the client closes; "": it holds the relay and closes it after an echo
};

class ClientPlaces : public testing::TestWithParam<EndCase> {};

// A source at its limit of one gets its place back however its connection ended: a relay's end, a failed
// or unbegun handshake, a failed dial.
TEST_P(ClientPlaces, GivenBackHoweverTheConnectionEnds) {
  const EndCase& c = GetParam();
  const int unused = freePort();
  Limited limited(Json::object({{"max-connections-per-client", 1}, {"handshake-timeout", 5}}), "127.0.0.1", 0,
                  [&](Json& tunnel) {
                    if (c.tlsListener)
                      tunnel["listen"]["certs"] = Json::array({certJson(localhostCert().cert, localhostCert().key)});
                    if (!c.backendUp) tunnel["connect"]["port"] = unused;
                  });
  ASSERT_TRUE(limited.daemon->started()) << limited.daemon->err();

  // One connection that ends the case's way, if the tunnel let it in: the accepted count says so.
  double accepted = 0;
  const auto endsOnce = [&] {
    Conn conn = Conn::dialFrom("127.0.0.2", "127.0.0.1", limited.port);
    if (c.sent.empty()) {
      if (!conn.sendAll("hold") || conn.readExactly(4) != "hold") return false;
    } else {
      conn.sendAll(c.sent);
      conn.shutdownSend();
      conn.readAll();
    }
    conn.close();
    return waitUntil([&] { return limited.metric("connections_accepted_total") > accepted; }, 200ms);
  };
  // Each round's connection gets in only once the one before it has given its place back.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(waitUntil(endsOnce)) << round << limited.daemon->err();
    accepted = limited.metric("connections_accepted_total");
  }
  EXPECT_EQ(accepted, 3);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientPlaces,
                         testing::Values(EndCase{"RelayEnded", false, true, ""},
                                         EndCase{"HandshakeFailed", true, true, "\x16\x03\x01 not a hello"},
                                         EndCase{"LeftBeforeItsHandshake", true, true, "\x16"},
                                         EndCase{"DialFailed", false, false, "x"}),
                         test::ByCaseName());

// A reload keeps a kept tunnel's counts of open connections while other clients go on relaying; the new
// limit applies from the next client on, and the places of connections accepted before it come back.
TEST(ClientLimitsReload, CountsOfOpenConnectionsGoOnUnderLoad) {
  Limited limited(Json::object({{"max-connections-per-client", 2}}));
  ASSERT_TRUE(limited.daemon->started()) << limited.daemon->err();
  std::vector<Conn> held;
  for (int i = 0; i < 2; ++i) held.push_back(heldFrom("127.0.0.2", limited.port));
  ASSERT_TRUE(held[0].valid() && held[1].valid()) << limited.daemon->err();

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> exchanges{0};
  // One exchange at a time from one source: each waits for the place of the one before it.
  std::thread load([&] {
    for (int i = 0; i < 100000 && !stop; ++i) {
      if (waitUntil([&] { return echoesFrom("127.0.0.3", limited.port); })) {
        ++exchanges;
      } else {
        ++failures;
      }
    }
  });
  const auto reloadWith = [&](int limit, size_t nth) {
    Json config = limited.config;
    config["tunnels"][0]["listen"]["max-connections-per-client"] = limit;
    writeConfig(limited.daemon->dir(), config);
    return reloadAndWait(*limited.daemon, nth);
  };
  ASSERT_TRUE(reloadWith(3, 1));
  ASSERT_NE(limited.daemon->err().find(kReloaded), std::string::npos) << limited.daemon->err();
  // Two are open still: one more under the new limit, and no more.
  held.push_back(heldFrom("127.0.0.2", limited.port));
  EXPECT_TRUE(held.back().valid()) << limited.daemon->err();
  EXPECT_FALSE(heldFrom("127.0.0.2", limited.port).valid());
  ASSERT_TRUE(reloadWith(1, 2));
  EXPECT_FALSE(heldFrom("127.0.0.2", limited.port).valid());
  // The connections of both earlier settings give their places back to the table the tunnel still uses.
  held.clear();
  Conn last = heldOnceFree("127.0.0.2", limited.port);
  EXPECT_TRUE(last.valid()) << limited.daemon->err();
  EXPECT_FALSE(heldFrom("127.0.0.2", limited.port).valid());
  stop = true;
  load.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(exchanges, 0);
  EXPECT_EQ(limited.refused("source_denied"), 0);
  EXPECT_EQ(count(limited.daemon->err(), kReloadFailed), 0u) << limited.daemon->err();
}

// A reload that takes the limits away and brings them back starts a new table; one that changes only the
// rules keeps it (above). Removing the keys leaves the tunnel without the feature at all.
TEST(ClientLimitsReload, RulesTakenAwayLetEveryoneIn) {
  Limited limited(Json::object({{"source-deny", {"127.0.0.2"}}}));
  ASSERT_TRUE(limited.daemon->started()) << limited.daemon->err();
  EXPECT_FALSE(echoesFrom("127.0.0.2", limited.port));
  Json config = limited.config;
  config["tunnels"][0]["listen"].erase("source-deny");
  writeConfig(limited.daemon->dir(), config);
  ASSERT_TRUE(reloadAndWait(*limited.daemon, 1));
  ASSERT_NE(limited.daemon->err().find(kReloaded), std::string::npos) << limited.daemon->err();
  EXPECT_TRUE(echoesFrom("127.0.0.2", limited.port));
}

// A limited client's relay open at a termination signal is drained like any other, and cut at the drain's
// limit; its place goes with it, and the daemon ends cleanly.
TEST(ClientLimitsDrain, HeldRelaysDrainAndAreCut) {
  Limited limited(Json::object({{"max-connections-per-client", 1}}), "127.0.0.1", 1);
  ASSERT_TRUE(limited.daemon->started()) << limited.daemon->err();
  Conn held = heldFrom("127.0.0.2", limited.port);
  ASSERT_TRUE(held.valid());
  EXPECT_FALSE(echoesFrom("127.0.0.2", limited.port));
  ::kill(limited.daemon->child().pid(), SIGTERM);
  ASSERT_TRUE(held.sendAll("more"));
  EXPECT_EQ(held.readExactly(4), "more");  // still relayed while the drain lasts
  EXPECT_EQ(limited.daemon->child().wait(15s), std::optional<int>(0));
  EXPECT_TRUE(held.atEnd());
  EXPECT_TRUE(limited.daemon->child().out().ends_with(")\n\n\n")) << limited.daemon->child().out();
}

RunResult sClient(int port, std::vector<std::string> args) {
  std::vector<std::string> all{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram({.args = all, .program = peerProgram("openssl"), .stdinText = "", .timeout = 15s});
}

// Resumed sessions count like full handshakes: each takes a place and gives it back; a client at its
// limit is closed before its handshake, so it resumes nothing.
TEST(ClientLimits, ResumedSessionsTakeAndGiveBackPlaces) {
  Server backend([](Conn& conn) { conn.sendAll("hello\n"); });
  const int port = freePort();
  Json tunnel = tunnelJson(port, backend.port());
  tunnel["listen"]["certs"] = Json::array({certJson(localhostCert().cert, localhostCert().key)});
  tunnel["listen"]["max-connections-per-client"] = 1;
  Metered metered(std::vector<Json>{tunnel});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();
  const std::string label = tunnelLabel(port, backend.port());
  TempDir dir;
  const std::string session = dir.file("session.pem");

  EXPECT_NE(sClient(port, {"-tls1_2", "-sess_out", session}).out.find("New, "), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    const auto resumed = [&] {
      return sClient(port, {"-tls1_2", "-sess_in", session}).out.find("Reused, ") != std::string::npos;
    };
    EXPECT_TRUE(waitUntil(resumed)) << i;
  }
  EXPECT_TRUE(metered.reaches(series("tls_resumed_total", label), 2)) << metered.page();
  // A connection that sends nothing holds the place, once the earlier ones have given theirs back; the
  // resumption is refused before its handshake.
  ASSERT_TRUE(metered.reaches(series("connections_active", label), 0)) << metered.page();
  Conn holder = Conn::dial("127.0.0.1", port);
  ASSERT_TRUE(metered.reaches(series("connections_active", label), 1)) << metered.page();
  EXPECT_EQ(sClient(port, {"-tls1_2", "-sess_in", session}).out.find("Reused, "), std::string::npos);
  EXPECT_TRUE(metered.reaches(series("clients_refused_total", label, "reason=\"client_limit\""), 1));
  EXPECT_EQ(sampleValue(metered.page(), series("tls_resumed_total", label)), 2);
  EXPECT_EQ(
      sampleValue(metered.page(), series("tls_handshake_failures_total", label, "side=\"listen\",reason=\"eof\"")), 0);
}

// Without the keys the page has none of their families, so it reads as before.
TEST(ClientLimits, PageWithoutRulesHasNoFamilies) {
  Server backend(echoBack);
  const int port = freePort();
  Metered metered(std::vector<Json>{tunnelJson(port, backend.port())});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();
  const std::string page = metered.page();
  ASSERT_NE(page.find("ferrygate_proxy_refused_total"), std::string::npos) << page;
  EXPECT_EQ(page.find("clients_refused_total"), std::string::npos) << page;
  EXPECT_EQ(page.find("client_table_evictions_total"), std::string::npos) << page;
}

}  // namespace
}  // namespace ferrygate::test
