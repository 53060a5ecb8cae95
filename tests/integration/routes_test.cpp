// SPDX-License-Identifier: BSD-2-Clause
// Routes on a TLS listener through the built binary: the backend chosen by the server name (openssl
// s_client, gnutls-cli) and by the protocol ALPN selected (curl with HTTP/2 and HTTP/1.1), the
// unrecognized_name alert when nothing takes a name, a route's own "allow" rules after full and resumed
// handshakes, and the route in the connection log and the metrics.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/daemon.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/process.h"
#include "support/tls_peers.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A root, the listener's certificate for every name the tests use, and two client certificates.
struct Pki {
  TempDir dir;
  CertFiles root, server, alice, bob;

  Pki() {
    CertMaker make(dir);
    root = make.selfSigned("root", {.commonName = "Routes Root", .ca = true});
    server = make.issue("server",
                        {.commonName = "routes",
                         .dnsNames = {"api.test", "*.web.test", "other.test", "open.test", "guarded.test"},
                         .extendedKeyUsages = {"serverAuth"}},
                        root);
    alice = make.issue("alice", {.commonName = "alice", .extendedKeyUsages = {"clientAuth"}}, root);
    bob = make.issue("bob", {.commonName = "bob", .extendedKeyUsages = {"clientAuth"}}, root);
  }
};

const Pki& pki() {
  static const Pki made;
  return made;
}

// A plain backend that greets every client with its own name.
std::unique_ptr<Server> greeter(const std::string& name) {
  return std::make_unique<Server>([name](Conn& conn) { conn.sendAll("backend=" + name + "\n"); });
}

Json connectTo(int port) {
  Json connect = endpointJson(port);
  connect["timeout"] = 5;
  return connect;
}

Json route(const std::string& name, Json sni, int port) {
  Json made = {{"name", name}, {"sni", std::move(sni)}, {"connect", connectTo(port)}};
  if (name.empty()) made.erase("name");
  return made;
}

Json tlsListen(int port) {
  Json listen = endpointJson(port);
  listen["certs"] = Json::array({certJson(pki().server.cert, pki().server.key)});
  return listen;
}

RunResult sClient(int port, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof"};
  args.insert(args.end(), extra.begin(), extra.end());
  return runProgram({.args = args, .program = peerProgram("openssl"), .stdinText = "", .timeout = 15s});
}

RunResult gnutlsCli(int port, const std::string& serverName) {
  return runProgram({.args = {"-p", std::to_string(port), "--insecure", "--sni-hostname", serverName, "127.0.0.1"},
                     .program = peerProgram("gnutls-cli"),
                     .stdinText = "",
                     .timeout = 15s});
}

std::string shown(const RunResult& result) { return "stdout:\n" + result.out + "\nstderr:\n" + result.err; }

// The tunnel of the name tests: "api" by its exact name, a wildcard route without a name, and the
// tunnel's own connect side for the rest.
struct NamedRoutes {
  std::map<std::string, std::unique_ptr<Server>> backends;
  int port = freePort();
  int metricsPort = freePort();
  std::unique_ptr<Daemon> daemon;

  explicit NamedRoutes(bool withDefault) {
    for (const char* name : {"api", "web", "default"}) backends[name] = greeter(name);
    Json tunnel = {{"listen", tlsListen(port)}};
    if (withDefault) tunnel["connect"] = connectTo(backends["default"]->port());
    tunnel["routes"] = Json::array(
        {route("api", {"api.test"}, backends["api"]->port()), route("", {"*.web.test"}, backends["web"]->port())});
    Json config = configJson({tunnel});
    config["log"] = "connections";
    config["metrics"] = metricsJson(metricsPort);
    daemon = std::make_unique<Daemon>(config);
  }
  std::string label(bool withDefault) const {
    return withDefault ? tunnelLabel(port, backends.at("default")->port())
                       : "<127.0.0.1:" + std::to_string(port) + " -> :0>";
  }
};

struct NameCase {
  const char* name;
  std::string client;      // "openssl" or "gnutls"
  std::string serverName;  // empty: none sent
  std::string backend;
  std::string route;  // as the log and the metrics name it
};

class RouteByName : public testing::TestWithParam<NameCase> {};

TEST_P(RouteByName, ReachesTheRoutesBackend) {
  const NameCase& c = GetParam();
  NamedRoutes tunnel(true);
  ASSERT_TRUE(tunnel.daemon->started()) << tunnel.daemon->err();
  std::vector<std::string> name = c.serverName.empty() ? std::vector<std::string>{"-noservername"}
                                                       : std::vector<std::string>{"-servername", c.serverName};
  const RunResult r = c.client == "openssl" ? sClient(tunnel.port, name) : gnutlsCli(tunnel.port, c.serverName);
  EXPECT_NE(r.out.find("backend=" + c.backend + "\n"), std::string::npos) << shown(r);
  ASSERT_TRUE(tunnel.daemon->waitForReports(" end=", 1)) << tunnel.daemon->err();
  EXPECT_NE(tunnel.daemon->err().find(" route=" + c.route + " "), std::string::npos) << tunnel.daemon->err();
  const std::string page = httpGet(tunnel.metricsPort).value_or("");
  const std::string routeSeries = "ferrygate_route_connections_total{tunnel=\"" + tunnel.label(true) + "\",route=\"";
  EXPECT_EQ(sampleValue(page, routeSeries + c.route + "\"}"), 1) << page;
}

INSTANTIATE_TEST_SUITE_P(Routes, RouteByName,
                         testing::Values(NameCase{"OpensslExactName", "openssl", "api.test", "api", "api"},
                                         NameCase{"OpensslNameInCapitals", "openssl", "API.Test", "api", "api"},
                                         NameCase{"OpensslWildcard", "openssl", "v2.web.test", "web", "1"},
                                         NameCase{"OpensslOtherNameToDefault", "openssl", "other.test", "default",
                                                  "default"},
                                         NameCase{"OpensslNoNameToDefault", "openssl", "", "default", "default"},
                                         NameCase{"GnutlsExactName", "gnutls", "api.test", "api", "api"},
                                         NameCase{"GnutlsWildcard", "gnutls", "x.web.test", "web", "1"}),
                         test::ByCaseName());

// Without a connect side of the tunnel's own, a name no route takes ends the handshake with the
// unrecognized_name alert: nothing is dialled, the refusal is logged and counted.
TEST(Routes, UnknownNameGetsUnrecognizedName) {
  NamedRoutes tunnel(false);
  ASSERT_TRUE(tunnel.daemon->started()) << tunnel.daemon->err();
  const RunResult r = sClient(tunnel.port, {"-servername", "other.test"});
  EXPECT_NE(r.err.find("unrecognized name"), std::string::npos) << shown(r);
  EXPECT_NE(r.err.find("alert number 112"), std::string::npos) << shown(r);
  ASSERT_TRUE(tunnel.daemon->waitForReports(" end=route_refused:no_route\n", 1)) << tunnel.daemon->err();
  EXPECT_NE(tunnel.daemon->err().find(" backend=\"\" route=\"\" "), std::string::npos) << tunnel.daemon->err();
  for (const auto& [name, backend] : tunnel.backends) EXPECT_EQ(backend->accepted(), 0) << name;
  const std::string page = httpGet(tunnel.metricsPort).value_or("");
  const std::string refusals = "ferrygate_route_refusals_total{tunnel=\"" + tunnel.label(false) + "\",reason=\"";
  EXPECT_EQ(sampleValue(page, refusals + "no_route\"}"), 1) << page;
  EXPECT_EQ(sampleValue(page, refusals + "allow\"}"), 0) << page;
  // A name a route takes still goes through on the same listener.
  EXPECT_NE(sClient(tunnel.port, {"-servername", "api.test"}).out.find("backend=api\n"), std::string::npos);
}

// A backend that keeps the first bytes it is sent.
struct Recorder {
  std::mutex mutex;
  std::string first;
  Server server{[this](Conn& conn) {
    const std::string got = conn.readExactly(16);
    const std::lock_guard<std::mutex> lock(mutex);
    first = got;
  }};
  std::string received() {
    const std::lock_guard<std::mutex> lock(mutex);
    return first;
  }
};

struct AlpnCase {
  const char* name;
  std::string curlOption;
  std::string backend;
  std::string firstBytes;
};

class RouteByAlpn : public testing::TestWithParam<AlpnCase> {};

// The protocol the listener selected chooses: curl's HTTP/2 request reaches the h2 route's backend, its
// HTTP/1.1 request the other's.
TEST_P(RouteByAlpn, CurlReachesTheProtocolsBackend) {
  const AlpnCase& c = GetParam();
  std::map<std::string, std::unique_ptr<Recorder>> backends;
  for (const char* name : {"h2", "http1"}) backends[name] = std::make_unique<Recorder>();
  const int port = freePort();
  Json listen = tlsListen(port);
  listen["custom"] = "nextProtos: h2, http/1.1";
  Json routes = Json::array();
  for (const auto& [name, protocol] : {std::pair{"h2", "h2"}, std::pair{"http1", "http/1.1"}})
    routes.push_back({{"name", name}, {"alpn", {protocol}}, {"connect", connectTo(backends[name]->server.port())}});
  Daemon daemon(configJson({{{"listen", listen}, {"routes", routes}}}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  const std::string host = "api.test:" + std::to_string(port);
  const RunResult r = runProgram(
      {.args = {"-sk", c.curlOption, "--max-time", "5", "--resolve", host + ":127.0.0.1", "https://" + host + "/"},
       .program = peerProgram("curl"),
       .timeout = 15s});
  ASSERT_TRUE(waitUntil([&] { return !backends[c.backend]->received().empty(); })) << shown(r) << daemon.err();
  EXPECT_EQ(backends[c.backend]->received().substr(0, c.firstBytes.size()), c.firstBytes);
  for (const auto& [name, backend] : backends) EXPECT_EQ(backend->server.accepted(), name == c.backend ? 1 : 0) << name;
}

INSTANTIATE_TEST_SUITE_P(Routes, RouteByAlpn,
                         testing::Values(AlpnCase{"Http2", "--http2", "h2", "PRI * HTTP/2.0"},
                                         AlpnCase{"Http11", "--http1.1", "http1", "GET / HTTP/1.1"}),
                         test::ByCaseName());

// A route's "allow" rules are judged after every handshake of the clients it takes. A session that bob
// made on an open route resumes on the guarded one by its name (TLS 1.3 resumes across names), and is
// refused there as his full handshake is; alice's resumed session is routed there and let through.
TEST(Routes, AllowJudgedAfterFullAndResumedHandshakes) {
  auto open = greeter("open");
  auto guarded = greeter("guarded");
  const int port = freePort();
  Json listen = tlsListen(port);
  listen.update({{"client-auth", "required"}, {"ca", {pki().root.cert}}});
  Json guardedRoute = route("guarded", {"guarded.test"}, guarded->port());
  guardedRoute["allow"] = {"cn:alice"};
  Json config = configJson(
      {{{"listen", listen}, {"routes", Json::array({route("open", {"open.test"}, open->port()), guardedRoute})}}});
  config["log"] = "errors";
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();

  const auto presenting = [](const CertFiles& cert, const std::string& name) {
    return std::vector<std::string>{"-cert", cert.cert, "-key", cert.key, "-servername", name, "-tls1_3"};
  };
  EXPECT_NE(sClient(port, presenting(pki().alice, "guarded.test")).out.find("backend=guarded\n"), std::string::npos);
  const RunResult refused = sClient(port, presenting(pki().bob, "guarded.test"));
  EXPECT_EQ(refused.out.find("backend="), std::string::npos) << shown(refused);
  ASSERT_TRUE(daemon.waitForReports(" end=route_refused:allow\n", 1)) << daemon.err();

  const TempDir sessions;
  const std::string saved = sessions.path() + "/bob.session";
  std::vector<std::string> first = presenting(pki().bob, "open.test");
  first.insert(first.end(), {"-sess_out", saved});
  ASSERT_NE(sClient(port, first).out.find("backend=open\n"), std::string::npos);
  std::vector<std::string> again = presenting(pki().bob, "guarded.test");
  again.insert(again.end(), {"-sess_in", saved});
  const RunResult resumed = sClient(port, again);
  EXPECT_NE(resumed.out.find("Reused, TLSv1.3"), std::string::npos) << shown(resumed);
  EXPECT_EQ(resumed.out.find("backend="), std::string::npos) << shown(resumed);
  ASSERT_TRUE(daemon.waitForReports(" end=route_refused:allow\n", 2)) << daemon.err();
  EXPECT_EQ(guarded->accepted(), 1);

  // Alice's session from the open route resumes onto the guarded one, routed by the name it now sends.
  const std::string hers = sessions.path() + "/alice.session";
  first = presenting(pki().alice, "open.test");
  first.insert(first.end(), {"-sess_out", hers});
  ASSERT_NE(sClient(port, first).out.find("backend=open\n"), std::string::npos);
  again = presenting(pki().alice, "guarded.test");
  again.insert(again.end(), {"-sess_in", hers});
  const RunResult routed = sClient(port, again);
  EXPECT_NE(routed.out.find("Reused, TLSv1.3"), std::string::npos) << shown(routed);
  EXPECT_NE(routed.out.find("backend=guarded\n"), std::string::npos) << shown(routed);
}

// The display shows the routes with their connect sides as written, a route's pass phrases masked as the
// tunnel's are; a tunnel without routes shows no "routes" key.
TEST(Routes, ShownWithPassPhrasesMasked) {
  const TempDir dir;
  Json connect = connectTo(9000);
  connect.update({{"tls", true}, {"certs", Json::array({certJson("client.pem", "client.key", "a secret")})}});
  Json routed = {{"listen", tlsListen(443)},
                 {"routes", Json::array({{{"name", "api"}, {"sni", {"api.test"}}, {"connect", connect}}})}};
  const std::string file = writeConfig(dir, configJson({routed, tunnelJson(8080, 8081)}));
  const RunResult r = runProgram({.args = {"--showcfg", "--mono", "--config", file}});
  ASSERT_EQ(r.status, 0) << shown(r);
  EXPECT_EQ(count(r.out, "\"routes\": ["), 1u) << r.out;
  EXPECT_NE(r.out.find("\"name\": \"api\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"passphrase\": \"********\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("a secret"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ferrygate::test
