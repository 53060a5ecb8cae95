// SPDX-License-Identifier: BSD-2-Clause
// The metrics endpoint as HTTP clients see it: its routes and refusals, curl and promtool as real clients,
// scrapers that stall or draw refusals and stay open, the health check during the end, the address taken when
// none is given, a listener that cannot open, and a configuration without the endpoint.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "support/case_name.h"
#include "support/daemon.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/process.h"
#include "support/tls_peers.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

struct Endpoint {
  explicit Endpoint(int64_t drainSeconds = 0) : daemon(config(drainSeconds)) {}

  Server backend{echoBack};
  int tunnelPort = freePort();
  int metricsPort = freePort();
  Daemon daemon;

  Json config(int64_t drainSeconds) const {
    Json c = configJson({tunnelJson(tunnelPort, backend.port())});
    c["metrics"] = metricsJson(metricsPort);
    if (drainSeconds > 0) c["drain-timeout"] = drainSeconds;
    return c;
  }
};

// Without a line break find gives npos and the whole answer comes back, so a comparison that fails
// shows whatever arrived; an empty answer stays empty.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

struct RouteCase {
  std::string name;
  std::string request;
  std::string status;
  // Compared in full when set; empty means the body is not checked, not that it must be empty.
  std::string body;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RouteCase. It keeps an 8 KiB request out of the failure output.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// One daemon for the whole table: it is only read.
Endpoint& shared() {
  // Built when the first route case runs, not when the table is instantiated, and kept until the
  // process exits.
  static Endpoint endpoint;
  return endpoint;
}

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, Case) {
  Endpoint& endpoint = shared();
  ASSERT_TRUE(endpoint.daemon.started()) << endpoint.daemon.err();
  const std::string answer = httpExchange(endpoint.metricsPort, GetParam().request);
  EXPECT_EQ(statusLine(answer), GetParam().status) << answer;
  // The first blank line ends the head; its four bytes are skipped below, so an answer ending in
  // "\r\n\r\nok" yields "ok".
  const size_t bodyAt = answer.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos) << answer;
  if (!GetParam().body.empty()) {
    EXPECT_EQ(answer.substr(bodyAt + 4), GetParam().body);
  }
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
}

// A request of exactly `size` bytes of head.
std::string headOfSize(size_t size) {
  std::string head = "GET /metrics HTTP/1.1\r\nX-Pad: ";
  // The fixed start is 30 bytes and the closing "\r\n\r\n" is 4, so 8192 leaves 8158 letters of
  // padding. A size below 34 would wrap around in the unsigned subtraction.
  head += std::string(size - head.size() - 4, 'a');
  return head + "\r\n\r\n";
}

// The two headOfSize rows stand on either side of the limit: 8192 bytes are answered with 200, one
// more with 431.
INSTANTIATE_TEST_SUITE_P(
    MetricsEndpoint, Routes,
    ::testing::Values(
        RouteCase{"healthz", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "ok"},
        RouteCase{"metrics", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", ""},
        RouteCase{"head of 8 KiB", headOfSize(8192), "HTTP/1.1 200 OK", ""},
        RouteCase{"head of 8 KiB and one byte", headOfSize(8193), "HTTP/1.1 431 Request Header Fields Too Large",
                  "request head larger than 8192 bytes\n"},
        RouteCase{"unknown path", "GET /stats HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
        RouteCase{"post", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
        RouteCase{"not http", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request", ""}),
    ByCaseName());

TEST(MetricsEndpoint, CurlReadsTheExpositionAndPromtoolAcceptsIt) {
  Endpoint endpoint;
  ASSERT_TRUE(endpoint.daemon.started()) << endpoint.daemon.err();
  EXPECT_EQ(roundTrip(endpoint.tunnelPort, "some bytes"), "some bytes");
  const std::string url = "http://127.0.0.1:" + std::to_string(endpoint.metricsPort) + "/metrics";
  // "-D -" writes the response headers to standard output ahead of the body, so one string holds
  // both for the searches below.
  const RunResult curl = runProgram({.args = {"-sS", "-D", "-", url}, .program = peerProgram("curl")});
  ASSERT_EQ(curl.status, 0) << curl.err;
  EXPECT_NE(curl.out.find("Content-Type: text/plain; version=0.0.4\r\n"), std::string::npos) << curl.out;
  // The leading newline ties the match to the start of a line, so a "# HELP" or "# TYPE" line
  // naming the metric cannot satisfy it.
  EXPECT_NE(curl.out.find("\nferrygate_build_info{version=\"1.1\",build=\""), std::string::npos) << curl.out;
  EXPECT_NE(curl.out.find("\nferrygate_start_time_seconds "), std::string::npos) << curl.out;

  // Fetched again because curl's output has the headers in front, which promtool would not take as
  // exposition text.
  const std::optional<std::string> page = httpGet(endpoint.metricsPort);
  ASSERT_TRUE(page);
  const RunResult check =
      runProgram({.args = {"check", "metrics"}, .program = peerProgram("promtool"), .stdinText = *page});
  EXPECT_EQ(check.status, 0) << check.out << check.err << *page;
  // Any remark promtool prints fails the test, whatever its exit status.
  EXPECT_EQ(check.out + check.err, "") << *page;
}

// Scrapers that connect, send half a request and stall: the relays go on and a good scrape is answered.
TEST(MetricsEndpoint, StalledScrapersNeitherStallRelaysNorGoodScrapes) {
  Endpoint endpoint;
  ASSERT_TRUE(endpoint.daemon.started()) << endpoint.daemon.err();
  std::vector<Conn> stalled;
  for (int i = 0; i < 200; ++i) {
    stalled.push_back(Conn::dial("127.0.0.1", endpoint.metricsPort));
    // Stops in the middle of the path, so the blank line that ends a request head is still to
    // come.
    stalled.back().sendAll("GET /metr");
  }
  const std::string data = randomBytes(4 << 20, 7);
  // Checksums keep a mismatch from printing 4 MiB twice.
  EXPECT_EQ(checksum(roundTrip(endpoint.tunnelPort, data)), checksum(data));
  const std::optional<std::string> page = httpGet(endpoint.metricsPort);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("ferrygate_connections_accepted_total{"), std::string::npos);
  EXPECT_EQ(roundTrip(endpoint.tunnelPort, "after"), "after");
}

// Clients that draw a refusal and keep their connections open, 50 a second: every scrape, one each 200 ms,
// is answered all the same, as a refused connection whose answer is written gives its place to a new one.
TEST(MetricsEndpoint, RefusedClientsThatStayOpenLeaveRoomForScrapes) {
  Endpoint endpoint;
  ASSERT_TRUE(endpoint.daemon.started()) << endpoint.daemon.err();
  std::atomic<bool> scraping{true};
  std::thread refused([&] {
    std::vector<Conn> open;
    for (auto next = std::chrono::steady_clock::now(); scraping; std::this_thread::sleep_until(next += 20ms)) {
      open.push_back(Conn::dial("127.0.0.1", endpoint.metricsPort));
      open.back().sendAll("hello\r\n\r\n");
    }
  });
  constexpr int kScrapes = 15;
  int answered = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kScrapes; ++i) {
    std::this_thread::sleep_until(next += 200ms);
    answered += httpGet(endpoint.metricsPort).has_value();
  }
  scraping = false;
  refused.join();
  EXPECT_EQ(answered, kScrapes);
}

// A client that sends nothing is answered within the endpoint's limit and closed.
TEST(MetricsEndpoint, SilentScraperIsAnsweredInTime) {
  Endpoint endpoint;
  ASSERT_TRUE(endpoint.daemon.started()) << endpoint.daemon.err();
  Conn silent = Conn::dial("127.0.0.1", endpoint.metricsPort);
  // A close without an answer fails too: statusLine of an empty string is empty.
  EXPECT_EQ(statusLine(silent.readAll()), "HTTP/1.1 408 Request Timeout");
}

// From the first termination signal on, /healthz fails, so a readiness probe sends no more clients while the
// drain lets an open relay finish; the metrics are still served.
TEST(MetricsEndpoint, HealthCheckFailsFromTheTerminationSignalOn) {
  Endpoint endpoint(30);
  ASSERT_TRUE(endpoint.daemon.started()) << endpoint.daemon.err();
  Conn relay = Conn::dial("127.0.0.1", endpoint.tunnelPort);
  ASSERT_TRUE(relay.sendAll("hold"));
  ASSERT_EQ(relay.readExactly(4), "hold");
  const std::string health = "GET /healthz HTTP/1.1\r\n\r\n";
  EXPECT_EQ(statusLine(httpExchange(endpoint.metricsPort, health)), "HTTP/1.1 200 OK");

  ::kill(endpoint.daemon.child().pid(), SIGTERM);
  std::string answer;
  EXPECT_TRUE(waitUntil([&] {
    answer = httpExchange(endpoint.metricsPort, health);
    return statusLine(answer) != "HTTP/1.1 200 OK";
  })) << answer;
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(answer.ends_with("\r\n\r\nstopping\n")) << answer;
  EXPECT_TRUE(httpGet(endpoint.metricsPort));

  relay.close();
  EXPECT_EQ(endpoint.daemon.child().wait(15s), std::optional<int>(0));
}

TEST(MetricsEndpoint, ListenerThatCannotOpenIsReportedAndTheTunnelsRun) {
  // Holds the port the metrics listener is about to ask for, so it must be listening before the
  // daemon starts.
  Server taken(echoBack);
  Server backend(echoBack);
  const int port = freePort();
  Json config = configJson({tunnelJson(port, backend.port())});
  config["metrics"] = metricsJson(taken.port());
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const std::string address = "127.0.0.1:" + std::to_string(taken.port());
  EXPECT_NE(daemon.err().find(warning("Failed to start metrics endpoint: ", address,
                                      "listen tcp " + address + ": bind: address already in use")),
            std::string::npos)
      << daemon.err();
  EXPECT_EQ(roundTrip(port, "still relayed"), "still relayed");
}

// A port without an address opens the endpoint on loopback only: other local addresses are not served.
TEST(MetricsEndpoint, PortWithoutAddressListensOnLoopbackOnly) {
  Server backend(echoBack);
  const int metricsPort = freePort();
  Json config = configJson({tunnelJson(freePort(), backend.port())});
  config["metrics"] = Json{{"port", metricsPort}};
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  EXPECT_TRUE(httpGet(metricsPort));
  for (const std::string host : {"127.0.0.2", "::1"}) {
    EXPECT_FALSE(Conn::dial(host, metricsPort).valid()) << host;
  }
}

// Linux lists one entry per thread under /proc/<pid>/task; the names "." and ".." are left out by
// their first character.
size_t threadsOf(int pid) {
  size_t count = 0;
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  // If neither process can be read, the counts are 0 and 0, which does not satisfy the "one more"
  // comparison in AbsentKeyAddsNothing.
  if (!tasks) return 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// Without the key, nothing is added: no thread, no listener.
TEST(MetricsEndpoint, AbsentKeyAddsNothing) {
  Endpoint with;
  Server backend(echoBack);
  Daemon without(configJson({tunnelJson(freePort(), backend.port())}));
  ASSERT_TRUE(with.daemon.started() && without.started());
  // The workers may still be starting when the start is reported: the counts are compared once they settle.
  const int withPid = with.daemon.child().pid(), withoutPid = without.child().pid();
  // Both daemons run one tunnel, so the metrics key is what differs between them, and it must
  // account for exactly one thread. Both counts are read again on each attempt.
  EXPECT_TRUE(waitUntil([&] { return threadsOf(withPid) == threadsOf(withoutPid) + 1; }))
      << threadsOf(withPid) << " threads with the endpoint, " << threadsOf(withoutPid) << " without";
  EXPECT_TRUE(httpGet(with.metricsPort));
}

}  // namespace
}  // namespace ferrygate::test
