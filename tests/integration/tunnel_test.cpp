// SPDX-License-Identifier: BSD-2-Clause
// The tunnel service through the built binary: a foreground daemon on loopback ports between test clients
// and test backends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <future>
#include <memory>

#include "support/case_name.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/proc_stats.h"
#include "support/process.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// One tunnel as a test describes it. Designated initializers let a test name only what differs
// from a loopback tunnel, but both ports have to be set.
struct TunnelSpec {
  std::string listenHost = "127.0.0.1";
  int listenPort = 0;
  std::string connectHost = "127.0.0.1";
  int connectPort = 0;
  // Placed in the connect side of the configuration. It is signed because the tests also pass -1,
  // which fails each dial at once, and 0, which means no limit.
  int64_t timeout = 5;

  // Has to match the daemon's tunnel label character for character, since warnings are compared as
  // whole texts. Hosts are written as configured, without added brackets: "::1" with ports 5000
  // and 6000 gives "<::1:5000 -> ::1:6000>".
  std::string label() const {
    auto text = [](const std::string& host, int port) { return host + ":" + std::to_string(port); };
    return "<" + text(listenHost, listenPort) + " -> " + text(connectHost, connectPort) + ">";
  }
};

Json configFor(const std::vector<TunnelSpec>& tunnels) {
  std::vector<Json> list;
  for (const TunnelSpec& t : tunnels) {
    Json connect = endpointJson(t.connectPort, t.connectHost);
    connect["timeout"] = t.timeout;
    list.push_back(tunnelJson(endpointJson(t.listenPort, t.listenHost), std::move(connect)));
  }
  return configJson(std::move(list));
}

// What a backend handed over, or "<nothing>" when it got nothing within the limit.
std::string handedOver(std::promise<std::string>& promise) {
  // A promise gives out its future only once and throws on a second request, so call this at most
  // once per promise.
  std::future<std::string> future = promise.get_future();
  // The limit turns a request that never arrives into a failed comparison instead of a test that
  // hangs.
  if (future.wait_for(20s) != std::future_status::ready) return "<nothing>";
  return future.get();
}

// Sends 32 << 20 = 33,554,432 bytes through the tunnel and back. Size and checksum are compared
// instead of the strings, so a failure does not print megabytes of binary data.
TEST(Tunnel, LargeTransferKeepsEveryByteBothWays) {
  Server echo(echoBack);
  const TunnelSpec tunnel{.listenPort = freePort(), .connectPort = echo.port()};
  Daemon daemon(configFor({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  const std::string data = randomBytes(32 << 20, 7);
  const std::string back = roundTrip(tunnel.listenPort, data);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_EQ(checksum(back), checksum(data));
  // One client connection must lead to exactly one backend connection.
  EXPECT_EQ(echo.accepted(), 1);
}

// The backend answers only after readAll has seen the end of the request, so the client's half
// close must cross the tunnel first. The 4 MiB answer must then still pass while the other
// direction is already closed; a tunnel that dropped both directions at the first end would cut it
// short.
TEST(Tunnel, ClientHalfCloseStillGetsTheWholeAnswer) {
  const std::string answer = randomBytes(4 << 20, 11);
  std::promise<std::string> request;
  // The handler uses the answer and the promise by reference. Both are declared before the server,
  // so they are destroyed after it.
  Server backend([&](Conn& conn) {
    request.set_value(conn.readAll());
    conn.sendAll(answer);
  });
  const TunnelSpec tunnel{.listenPort = freePort(), .connectPort = backend.port()};
  Daemon daemon(configFor({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn client = Conn::dial("127.0.0.1", tunnel.listenPort);
  ASSERT_TRUE(client.sendAll("GET /whole-answer"));
  // Without this the backend would wait for the end of the request while the client waits for the
  // answer.
  client.shutdownSend();
  const std::string got = client.readAll();
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_EQ(checksum(got), checksum(answer));
  EXPECT_EQ(handedOver(request), "GET /whole-answer");
}

// The mirror of the half close above: the backend ends its direction first, and the client sends 1
// MiB only after it has seen that end.
TEST(Tunnel, BackendEndOfAnswerReachesClientThatCanStillSend) {
  std::promise<std::string> lateRequest;
  Server backend([&](Conn& conn) {
    conn.sendAll("answer first");
    conn.shutdownSend();
    lateRequest.set_value(conn.readAll());
  });
  const TunnelSpec tunnel{.listenPort = freePort(), .connectPort = backend.port()};
  Daemon daemon(configFor({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn client = Conn::dial("127.0.0.1", tunnel.listenPort);
  EXPECT_EQ(client.readAll(), "answer first");
  const std::string late = randomBytes(1 << 20, 3);
  ASSERT_TRUE(client.sendAll(late));
  client.shutdownSend();
  EXPECT_TRUE(client.atEnd());
  // If nothing was handed over, the checksum is that of "<nothing>" and the comparison fails.
  EXPECT_EQ(checksum(handedOver(lateRequest)), checksum(late));
}

TEST(Tunnel, BackendDownWarnsForEveryClientAndTheNextClientTriesAgain) {
  // Nothing listens on the connect port yet, so the system refuses the dial.
  const TunnelSpec tunnel{.listenPort = freePort(), .connectPort = freePort()};
  Daemon daemon(configFor({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  for (int i = 0; i < 2; ++i) {
    // Dialling the tunnel succeeds although the backend is down, because the tunnel accepts the
    // client before it dials. The client learns of the failure only by its connection ending.
    Conn client = Conn::dial("127.0.0.1", tunnel.listenPort);
    ASSERT_TRUE(client.valid());
    EXPECT_TRUE(client.atEnd());
  }
  const std::string expected =
      warning("Failed to dial to backend server: ", tunnel.label(),
              "dial tcp 127.0.0.1:" + std::to_string(tunnel.connectPort) + ": connect: connection refused");
  EXPECT_EQ(count(daemon.err(), expected), 2u) << daemon.err();

  // Opens the backend on the very port that refused before, with the daemon still running, so a
  // remembered failure would show here.
  Server echo(echoBack, "127.0.0.1", tunnel.connectPort);
  EXPECT_EQ(roundTrip(tunnel.listenPort, "back again"), "back again");
}

TEST(Tunnel, PortInUseWarnsAndTheOtherTunnelServes) {
  Server occupant([](Conn&) {});
  Server echo(echoBack);
  const TunnelSpec busy{.listenPort = occupant.port(), .connectPort = echo.port()};
  const TunnelSpec free{.listenPort = freePort(), .connectPort = echo.port()};
  Daemon daemon(configFor({busy, free}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  const std::string expected =
      warning("Failed to start tunnel: ", busy.label(),
              "listen tcp " + busy.label().substr(1, busy.label().find(' ') - 1) + ": bind: address already in use");
  // Both positions compared below must come from one copy of the output, as the daemon may still
  // be writing.
  const std::string err = daemon.err();
  ASSERT_NE(err.find(expected), std::string::npos) << err;
  EXPECT_LT(err.find(expected), err.find("SUCCESS: Start successfully.\n"));
  EXPECT_EQ(roundTrip(free.listenPort, "served"), "served");
}

TEST(Tunnel, FailedAcceptsAreWarnedAndRetriedUntilDescriptorsAreFree) {
  Server echo(echoBack);
  const TunnelSpec tunnel{.listenPort = freePort(), .connectPort = echo.port()};
  Daemon daemon(configFor({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const int pid = daemon.child().pid();
  // The limit at which the daemon has no descriptor left to open; 0 means it could not be worked
  // out.
  const rlim_t full = limitLeaving(pid, 0);
  if (full == 0) GTEST_SKIP() << "no /proc";

  rlimit before;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
  // Only the soft limit is lowered. Keeping the hard limit means the old value can be restored
  // later without privileges.
  const rlimit exhausted{full, before.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &exhausted, nullptr), 0);
  // The kernel completes the connection and buffers the data before the daemon accepts it, so
  // dialling and sending work even while each accept fails.
  Conn client = Conn::dial("127.0.0.1", tunnel.listenPort);
  ASSERT_TRUE(client.sendAll("waits in the queue"));
  const std::string expected =
      warning("Failed to build connect from client: ", tunnel.label(),
              "accept tcp 127.0.0.1:" + std::to_string(tunnel.listenPort) + ": accept: too many open files");
  // Several reports for a single waiting client show that accepting is tried again after a
  // failure.
  EXPECT_TRUE(daemon.waitForReports(expected, 3)) << daemon.err();

  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
  // The client queued during the shortage is served, not dropped: its 18 bytes come back on the
  // same connection.
  EXPECT_EQ(client.readExactly(18), "waits in the queue");
}

// Both tunnels have the same label and either may get the port, so the test counts one failure
// without saying which.
TEST(Tunnel, TwoTunnelsOnOnePortOneFailsTheOtherServes) {
  Server echo(echoBack);
  const int port = freePort();
  const TunnelSpec tunnel{.listenPort = port, .connectPort = echo.port()};
  Daemon daemon(configFor({tunnel, tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  EXPECT_EQ(count(daemon.err(), "WARNING: Failed to start tunnel: "), 1u) << daemon.err();
  EXPECT_EQ(roundTrip(port, "one of two"), "one of two");
}

TEST(Tunnel, NoListenerOpensEndsWithStatus4AndNoSuccess) {
  Server occupant([](Conn&) {});
  const int backend = freePort();
  const TunnelSpec inUse{.listenPort = occupant.port(), .connectPort = backend};
  // Ports end at 65535, so 70000 and the -1 below are out of range at either end.
  const TunnelSpec tooLarge{.listenPort = 70000, .connectPort = backend};
  const TunnelSpec negative{.listenPort = -1, .connectPort = backend};
  Daemon daemon(configFor({inUse, tooLarge, negative}));

  // The process ends by itself here, so the test waits for its status instead of for a successful
  // start.
  ASSERT_EQ(daemon.child().wait(10s), 4) << daemon.err();
  const std::string& err = daemon.child().err();
  EXPECT_EQ(count(err, "WARNING: Failed to start tunnel: "), 3u) << err;
  EXPECT_NE(err.find(warning("Failed to start tunnel: ", tooLarge.label(), "listen tcp 127.0.0.1:70000: invalid port")),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(warning("Failed to start tunnel: ", negative.label(), "listen tcp 127.0.0.1:-1: invalid port")),
            std::string::npos)
      << err;
  EXPECT_EQ(count(err, "ABORTED: No tunnels were activated.\n"), 1u) << err;
  EXPECT_EQ(err.find("Start successfully."), std::string::npos) << err;
  EXPECT_EQ(daemon.child().out().back(), '\n');
}

// The backend is listening, so only the timeout can make the dial fail, and the accept count shows
// that no connection got through.
TEST(Tunnel, NegativeTimeoutFailsEveryDialAtOnce) {
  Server echo(echoBack);
  const TunnelSpec tunnel{.listenPort = freePort(), .connectPort = echo.port(), .timeout = -1};
  Daemon daemon(configFor({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn client = Conn::dial("127.0.0.1", tunnel.listenPort);
  EXPECT_TRUE(client.atEnd());
  const std::string expected = warning("Failed to dial to backend server: ", tunnel.label(),
                                       "dial tcp 127.0.0.1:" + std::to_string(echo.port()) + ": i/o timeout");
  EXPECT_NE(daemon.err().find(expected), std::string::npos) << daemon.err();
  EXPECT_EQ(echo.accepted(), 0);
}

// Were 0 taken as a limit of no time, the dial would fail as it does for -1.
TEST(Tunnel, ZeroTimeoutSetsNoLimit) {
  Server echo(echoBack);
  const TunnelSpec tunnel{.listenPort = freePort(), .connectPort = echo.port(), .timeout = 0};
  Daemon daemon(configFor({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  EXPECT_EQ(roundTrip(tunnel.listenPort, "no limit"), "no limit");
}

struct EmptyCase {
  std::string name;
  Json config;
};

// GoogleTest finds this by the parameter's type, so it must stay in the same namespace as the
// struct.
void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class WithoutTunnelsStartsAndWaitsForASignal : public ::testing::TestWithParam<EmptyCase> {};

// Having no tunnels configured is not the failure that ends with status 4: the process keeps
// running until the signal, then ends with 0.
TEST_P(WithoutTunnelsStartsAndWaitsForASignal, Case) {
  Daemon daemon(GetParam().config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  EXPECT_TRUE(daemon.child().running());
  EXPECT_EQ(daemon.child().stop(SIGTERM), 0);
  EXPECT_EQ(daemon.child().err().find("No tunnels were activated."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Tunnel, WithoutTunnelsStartsAndWaitsForASignal,
                         ::testing::Values(EmptyCase{"empty list", configJson({})},
                                           EmptyCase{"no list", Json::object()}),
                         ByCaseName());

class EveryTerminationSignalEndsWithStatus0AndALineFeed : public ::testing::TestWithParam<int> {};

TEST_P(EveryTerminationSignalEndsWithStatus0AndALineFeed, Case) {
  Server echo(echoBack);
  Daemon daemon(configFor({{.listenPort = freePort(), .connectPort = echo.port()}}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  EXPECT_EQ(daemon.child().stop(GetParam()), 0);
  ASSERT_FALSE(daemon.child().out().empty());
  // The first line feed ends the last line written, the second is the extra one at termination.
  EXPECT_EQ(daemon.child().out().substr(daemon.child().out().size() - 2), "\n\n");
}

INSTANTIATE_TEST_SUITE_P(Tunnel, EveryTerminationSignalEndsWithStatus0AndALineFeed,
                         ::testing::Values(SIGINT, SIGTERM, SIGQUIT), BySignal());

struct PidLineCase {
  std::string name;
  std::vector<std::string> args;
  std::string before, after;  // around the pid
};

void PrintTo(const PidLineCase& c, std::ostream* os) { *os << c.name; }

class ShowPidWritesThePidLinePlainOrColoured : public ::testing::TestWithParam<PidLineCase> {};

TEST_P(ShowPidWritesThePidLinePlainOrColoured, Case) {
  const PidLineCase& c = GetParam();
  Daemon daemon(Json::object(), c.args);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  // The text on both sides pins the whole number: with pid 123 the plain case looks for
  // "\nFerryGate PID: 123\n", which 1234 would not match.
  const std::string line = c.before + std::to_string(daemon.child().pid()) + c.after;
  EXPECT_NE(daemon.child().out().find(line), std::string::npos) << daemon.child().out();
}

INSTANTIATE_TEST_SUITE_P(Tunnel, ShowPidWritesThePidLinePlainOrColoured,
                         ::testing::Values(PidLineCase{"plain", {"--mono", "--show-pid"}, "\nFerryGate PID: ", "\n"},
                                           PidLineCase{"coloured",
                                                       {"--show-pid"},
                                                       "\n\x1b[38;5;27;1mFerryGate PID: \x1b[0m\x1b[38;5;13m",
                                                       "\x1b[0m\n"}),
                         ByCaseName());

bool loopbackV6() {
  try {
    // Only whether this throws matters; the port is thrown away.
    freePort("::1");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(Tunnel, Ipv6HostsAreWrittenInBrackets) {
  if (!loopbackV6()) GTEST_SKIP() << "no IPv6 loopback";
  Server echo(echoBack, "::1");
  Server occupant([](Conn&) {}, "::1");
  const TunnelSpec serving{
      .listenHost = "::1", .listenPort = freePort("::1"), .connectHost = "::1", .connectPort = echo.port()};
  const TunnelSpec busy{
      .listenHost = "::1", .listenPort = occupant.port(), .connectHost = "::1", .connectPort = echo.port()};
  // Brackets are added to any host with colons, so a host already in brackets is reported as
  // "[[::1]]" and fails at the lookup. The rest of that message is left unchecked.
  const TunnelSpec bracketed{
      .listenHost = "[::1]", .listenPort = freePort("::1"), .connectHost = "::1", .connectPort = echo.port()};
  Daemon daemon(configFor({serving, busy, bracketed}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  EXPECT_EQ(roundTrip(serving.listenPort, "over ipv6", "::1"), "over ipv6");
  const std::string err = daemon.err();
  EXPECT_NE(err.find(warning("Failed to start tunnel: ", busy.label(),
                             "listen tcp [::1]:" + std::to_string(busy.listenPort) + ": bind: address already in use")),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Error: listen tcp [[::1]]:" + std::to_string(bracketed.listenPort) + ": lookup [::1]: "),
            std::string::npos)
      << err;
}

// An empty host listens on both address families through one tunnel; the IPv6 half is checked only
// where the machine has that loopback.
TEST(Tunnel, EmptyListenHostTakesIpv4AndIpv6Clients) {
  Server echo(echoBack);
  const TunnelSpec tunnel{.listenHost = "", .listenPort = freePort(), .connectPort = echo.port()};
  Daemon daemon(configFor({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  EXPECT_EQ(roundTrip(tunnel.listenPort, "v4"), "v4");
  if (loopbackV6()) {
    EXPECT_EQ(roundTrip(tunnel.listenPort, "v6", "::1"), "v6");
  }
}

}  // namespace
}  // namespace ferrygate::test
