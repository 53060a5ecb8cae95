// SPDX-License-Identifier: BSD-2-Clause
// Several backends on a connect side through the built binary: failover while a backend stops and starts
// under load, the spread of each "balance", failover past a backend that never answers within the connect
// timeout, passive health (skipped backends, still tried when all are down, /healthz), per-backend metrics,
// a list of TLS backends (openssl s_server), the health kept by a reload under load, and a drain.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_pki.h"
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

// A backend that greets every client with its name, then holds the connection until the client ends it.
std::unique_ptr<Server> greeter(const std::string& name, int port = 0) {
  return std::make_unique<Server>(
      [name](Conn& conn) {
        conn.sendAll(name + "\n");
        conn.readAll();
      },
      "127.0.0.1", port);
}

// The greeting of the backend one client reaches through the tunnel; empty when the tunnel hung up.
std::string greetingThrough(int port) {
  Conn conn = Conn::dial("127.0.0.1", port);
  if (!conn.valid()) return "";
  std::string line;
  while (line.empty() || line.back() != '\n') {
    const std::string next = conn.readExactly(1);
    if (next.empty()) return line;
    line += next;
  }
  return line.substr(0, line.size() - 1);
}

// A connect side over 127.0.0.1 at each port, with the keys of `extra`.
Json backendsConnect(const std::vector<int>& ports, const Json& extra = Json::object()) {
  Json connect = {{"timeout", 5}, {"backends", Json::array()}};
  for (const int port : ports) connect["backends"].push_back(endpointJson(port));
  connect.update(extra);
  return connect;
}

Json tunnelTo(int listenPort, Json connect) { return tunnelJson(endpointJson(listenPort), std::move(connect)); }

std::string backendSeries(const std::string& name, int listenPort, int firstBackend, int backend,
                          const std::string& more = "") {
  return series(name, tunnelLabel(listenPort, firstBackend),
                "backend=\"127.0.0.1:" + std::to_string(backend) + "\"" + (more.empty() ? "" : "," + more));
}

// Clients one after another from a thread of their own, bounded, counting who was served. A test that
// holds `between` has no client in flight: a backend stopped then ends no relay, and leaves none of its
// answered connections unaccepted.
struct ClientLoad {
  std::atomic<bool> stop{false};
  std::atomic<int> served{0}, failed{0};
  std::mutex between;
  std::thread thread;

  explicit ClientLoad(int port) {
    thread = std::thread([this, port] {
      for (int i = 0; i < 20000 && !stop; ++i) {
        const std::lock_guard inFlight(between);
        (greetingThrough(port).empty() ? failed : served)++;
      }
    });
  }
  ~ClientLoad() { finish(); }
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// A backend stopped and started again while clients keep coming: each client is served by the other one
// meanwhile, and the restarted one takes clients again once its skip is over.
TEST(Backends, FailoverKeepsEveryClientServed) {
  auto first = greeter("first");
  auto second = greeter("second");
  const int firstPort = first->port();
  const int port = freePort();
  Daemon daemon(configJson({tunnelTo(port, backendsConnect({firstPort, second->port()}, {{"skip-seconds", 1}}))}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  ClientLoad load(port);
  ASSERT_TRUE(waitUntil([&] { return first->accepted() > 20; })) << daemon.err();
  {
    const std::lock_guard noClientInFlight(load.between);
    first->stop();
  }
  ASSERT_TRUE(waitUntil([&] { return second->accepted() > 20; })) << daemon.err();
  first = greeter("first again", firstPort);
  ASSERT_TRUE(waitUntil([&] { return first->accepted() > 20; }, 20s)) << daemon.err();
  load.finish();
  EXPECT_EQ(load.failed, 0);
}

struct BalanceCase {
  const char* name;
  const char* balance;
  // Clients 1 and 2 are held open, client 1 is closed, then clients 3 and 4 are held: which backend each of
  // the four reached.
  std::vector<std::string> reached;
};

void PrintTo(const BalanceCase& c, std::ostream* os) { *os << c.name; }

class BackendsBalance : public testing::TestWithParam<BalanceCase> {};

TEST_P(BackendsBalance, SpreadsClients) {
  auto a = greeter("a");
  auto b = greeter("b");
  const int port = freePort();
  Metered metered(
      std::vector<Json>{tunnelTo(port, backendsConnect({a->port(), b->port()}, {{"balance", GetParam().balance}}))});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();

  std::vector<std::string> reached;
  const auto hold = [&]() {
    Conn conn = Conn::dial("127.0.0.1", port);
    reached.push_back(conn.readExactly(2).substr(0, 1));
    return conn;
  };
  Conn c1 = hold();
  Conn c2 = hold();
  c1.close();
  // Once the daemon has seen client 1 go, "a" holds client 2 alone, or none.
  ASSERT_TRUE(metered.reaches(backendSeries("backend_relays_active", port, a->port(), a->port()), reached[1] == "a"))
      << metered.page();
  Conn c3 = hold();
  Conn c4 = hold();
  EXPECT_EQ(reached, GetParam().reached);
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendsBalance,
                         testing::Values(BalanceCase{"First", "first", {"a", "a", "a", "a"}},
                                         BalanceCase{"RoundRobin", "round-robin", {"a", "b", "a", "b"}},
                                         BalanceCase{"LeastConnections", "least-connections", {"a", "b", "a", "a"}}),
                         ByCaseName());

// Round-robin over three backends gives each the same share of clients that come one after another; the
// connection log names the backend each was dialled to.
TEST(Backends, RoundRobinSharesEvenly) {
  std::vector<std::unique_ptr<Server>> servers;
  std::vector<int> ports;
  for (const char* name : {"a", "b", "c"}) {
    servers.push_back(greeter(name));
    ports.push_back(servers.back()->port());
  }
  const int port = freePort();
  Json config = configJson({tunnelTo(port, backendsConnect(ports, {{"balance", "round-robin"}}))});
  config["log"] = "connections";
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  std::map<std::string, int> reached;
  for (int i = 0; i < 30; ++i) reached[greetingThrough(port)]++;
  EXPECT_EQ(reached, (std::map<std::string, int>{{"a", 10}, {"b", 10}, {"c", 10}}));
  for (const int backend : ports)
    EXPECT_TRUE(daemon.waitForReports(" backend=127.0.0.1:" + std::to_string(backend) + " ", 10)) << daemon.err();
}

// A backend that never answers and one that refuses are passed over within the one connect timeout, each
// failure counted by its reason; when every backend fails, the client is closed and the first error told.
TEST(Backends, FailoverWithinTheTimeout) {
  SilentListener silent;
  const int refused = freePort();
  auto answering = greeter("answering");
  const int port = freePort(), allFail = freePort();
  Metered metered(
      std::vector<Json>{tunnelTo(port, backendsConnect({silent.port(), refused, answering->port()}, {{"timeout", 8}})),
                        tunnelTo(allFail, backendsConnect({refused}, {{"timeout", 8}}))});
  Daemon& daemon = metered.daemon;
  ASSERT_TRUE(daemon.started()) << daemon.err();

  EXPECT_EQ(greetingThrough(port), "answering");
  const auto reason = [&](int backend, const char* why) {
    return backendSeries("backend_failures_total", port, silent.port(), backend, std::string("reason=\"") + why + "\"");
  };
  EXPECT_TRUE(metered.reaches(reason(silent.port(), "timeout"), 1)) << metered.page();
  EXPECT_TRUE(metered.reaches(reason(refused, "refused"), 1)) << metered.page();
  EXPECT_TRUE(metered.reaches(backendSeries("backend_dials_total", port, silent.port(), answering->port()), 1));

  EXPECT_EQ(greetingThrough(allFail), "");
  EXPECT_TRUE(
      daemon.waitForReports(warning("Failed to dial to backend server: ", tunnelLabel(allFail, refused),
                                    "dial tcp 127.0.0.1:" + std::to_string(refused) + ": connect: connection refused"),
                            1))
      << daemon.err();
}

// A backend that failed "fail-after" dials in a row is skipped, shown down and named by /healthz once its
// side has no other; a side whose every backend is down is still dialled.
TEST(Backends, PassiveHealthSkipsFailingBackends) {
  const int refused = freePort();
  auto answering = greeter("answering");
  const int port = freePort(), allDown = freePort();
  const Json health = {{"fail-after", 2}, {"skip-seconds", 600}};
  Metered metered({tunnelTo(port, backendsConnect({refused, answering->port()}, health)),
                   tunnelTo(allDown, backendsConnect({refused}, health))});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();
  const std::string dials = backendSeries("backend_dials_total", port, refused, refused);
  const std::string up = backendSeries("backend_up", port, refused, refused);

  EXPECT_TRUE(metered.reaches(up, 1)) << metered.page();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(greetingThrough(port), "answering");
  EXPECT_TRUE(metered.reaches(up, 0)) << metered.page();
  EXPECT_EQ(sampleValue(metered.page(), dials), 2) << metered.page();
  EXPECT_EQ(httpGet(metered.metricsPort, "/healthz"), "ok");

  for (int i = 0; i < 3; ++i) EXPECT_EQ(greetingThrough(allDown), "");
  EXPECT_TRUE(metered.reaches(backendSeries("backend_dials_total", allDown, refused, refused), 3)) << metered.page();
  const std::string answer = httpExchange(metered.metricsPort, "GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nno healthy backend: " + tunnelLabel(allDown, refused) + "\n"), std::string::npos)
      << answer;
}

// TLS backends (openssl s_server): a stopped one is passed over (each client whose turn it is goes on to the
// next), and round-robin reaches the others in turn.
TEST(Backends, TlsBackendList) {
  BackendPki pki;
  int stoppedPort = 0, runningPort = 0, otherPort = 0;
  auto stopped = startOpensslServer(stoppedPort, pki.sServer("leaf"));
  auto running = startOpensslServer(runningPort, pki.sServer("leaf"));
  auto other = startOpensslServer(otherPort, pki.sServer("leaf"));
  stopped->stop();
  const Json tls = {{"tls", true}, {"ca", Json::array({pki["rootA"].cert})}, {"balance", "round-robin"}};
  const int port = freePort();
  Metered metered(std::vector<Json>{tunnelTo(port, backendsConnect({stoppedPort, runningPort, otherPort}, tls))});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();
  for (int i = 0; i < 6; ++i) {
    Conn conn = Conn::dial("127.0.0.1", port);
    ASSERT_TRUE(conn.sendAll("ping\n"));
    EXPECT_EQ(conn.readExactly(5), "gnip\n") << metered.daemon.err();
  }
  EXPECT_TRUE(metered.reaches(backendSeries("backend_dials_total", port, stoppedPort, runningPort), 4))
      << metered.page();
  EXPECT_TRUE(metered.reaches(backendSeries("backend_dials_total", port, stoppedPort, otherPort), 2)) << metered.page();
  EXPECT_TRUE(
      metered.reaches(backendSeries("backend_failures_total", port, stoppedPort, stoppedPort, "reason=\"refused\""), 2))
      << metered.page();
}

// A route's connect side takes "backends" too: a pass-through route fails over past a refused backend, and
// its backends' series carry the route's label.
TEST(Backends, RouteWithBackends) {
  const int refused = freePort();
  Server echo(echoBack);
  const int port = freePort();
  const Json routes =
      Json::array({{{"name", "api"}, {"sni", {"a.test"}}, {"connect", backendsConnect({refused, echo.port()})}}});
  Metered metered(std::vector<Json>{{{"listen", endpointJson(port)}, {"routes", routes}}});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();
  for (int i = 0; i < 2; ++i) {
    Conn conn = Conn::dial("127.0.0.1", port);
    const std::string hello = helloRecord({.serverName = "a.test"});
    ASSERT_TRUE(conn.sendAll(hello));
    EXPECT_EQ(conn.readExactly(hello.size()), hello);
  }
  const std::string label = "<127.0.0.1:" + std::to_string(port) + " -> :0>";
  const std::string backend = "backend=\"127.0.0.1:" + std::to_string(echo.port()) + "\"";
  EXPECT_TRUE(metered.reaches(series("backend_dials_total", label, "route=\"api\"," + backend), 2)) << metered.page();
}

// A TLS listener in front of a backend list resumes its clients' sessions whichever backend each goes to.
TEST(Backends, ResumedSessionsReachEveryBackend) {
  Server a([](Conn& conn) { conn.sendAll("from a\n"); });
  Server b([](Conn& conn) { conn.sendAll("from b\n"); });
  const int port = freePort();
  Json listen = endpointJson(port);
  listen["certs"] = Json::array({certJson(localhostCert().cert, localhostCert().key)});
  Daemon daemon(configJson({tunnelJson(listen, backendsConnect({a.port(), b.port()}, {{"balance", "round-robin"}}))}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  TempDir dir;
  const std::string session = dir.file("session.pem");
  const auto sClient = [&](const std::vector<std::string>& more) {
    std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof", "-tls1_2"};
    args.insert(args.end(), more.begin(), more.end());
    return runProgram({.args = args, .program = peerProgram("openssl"), .stdinText = "", .timeout = 15s}).out;
  };
  const std::string full = sClient({"-sess_out", session});
  EXPECT_NE(full.find("New, "), std::string::npos) << full;
  EXPECT_NE(full.find("from a\n"), std::string::npos) << full;
  const std::string resumed = sClient({"-sess_in", session});
  EXPECT_NE(resumed.find("Reused, "), std::string::npos) << resumed;
  EXPECT_NE(resumed.find("from b\n"), std::string::npos) << resumed;
}

// A reload under load that adds a backend keeps the health of the unchanged ones: a backend marked down
// before it is still skipped after it, though it answers again, and no client fails.
TEST(BackendsReload, HealthKeptUnderLoad) {
  auto flaky = greeter("flaky");
  const int flakyPort = flaky->port();
  flaky->stop();
  auto a = greeter("a");
  auto b = greeter("b");
  const int port = freePort();
  const auto tunnel = [&](std::vector<int> ports) {
    return tunnelTo(port,
                    backendsConnect(ports, {{"fail-after", 1}, {"skip-seconds", 600}, {"balance", "round-robin"}}));
  };
  Metered metered(std::vector<Json>{tunnel({flakyPort, a->port()})});
  Daemon& daemon = metered.daemon;
  ASSERT_TRUE(daemon.started()) << daemon.err();

  ClientLoad load(port);
  ASSERT_TRUE(waitUntil([&] { return load.served > 20; })) << daemon.err();
  ASSERT_EQ(sampleValue(metered.page(), backendSeries("backend_up", port, flakyPort, flakyPort)), 0) << metered.page();
  flaky = greeter("flaky", flakyPort);
  writeConfig(daemon.dir(), Metered::withMetrics({tunnel({flakyPort, a->port(), b->port()})}, metered.metricsPort));
  ASSERT_TRUE(reloadAndWait(daemon, 1)) << daemon.err();
  ASSERT_TRUE(waitUntil([&] { return b->accepted() > 20; })) << daemon.err();
  load.finish();
  EXPECT_EQ(load.failed, 0);
  EXPECT_EQ(flaky->accepted(), 0);
}

// A drain lets a relay open on a backend of the list finish; its active count falls to 0 as it ends.
TEST(BackendsDrain, OpenRelayFinishes) {
  auto backend = std::make_unique<Server>(echoBack);
  const int port = freePort();
  Json config = configJson({tunnelTo(port, backendsConnect({freePort(), backend->port()}))});
  config["drain-timeout"] = 20;
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn conn = Conn::dial("127.0.0.1", port);
  ASSERT_TRUE(conn.sendAll("before"));
  ASSERT_EQ(conn.readExactly(6), "before");
  kill(daemon.child().pid(), SIGTERM);
  ASSERT_TRUE(daemon.waitForReports("draining 1 connections for up to", 1)) << daemon.err();
  expectDrainedRelayFinishes(conn, daemon);
}

}  // namespace
}  // namespace ferrygate::test
