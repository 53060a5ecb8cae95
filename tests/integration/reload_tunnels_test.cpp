// SPDX-License-Identifier: BSD-2-Clause
// Reloads that change the set of tunnels: listeners of kept addresses stay, removed tunnels stop accepting
// while their relays go on, new tunnels serve at once; and the repeated reload gives back what it took.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/config_json.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/proc_stats.h"
#include "support/reload_peer.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// A backend that greets each client with its name, then echoes.
Server::Serve greeter(const std::string& name) {
  return [name](Conn& conn) {
    conn.sendAll(name);
    echoBack(conn);
  };
}

// The greeting a new client of the tunnel on `port` gets; empty when it gets no connection.
std::string greeting(int port, size_t size) {
  Conn conn = Conn::dial("127.0.0.1", port);
  if (!conn.valid()) return {};
  return conn.readExactly(size);
}

TEST(ReloadTunnels, AddedRemovedAndChangedTunnelsAndAUserChangeWarned) {
  Server one(greeter("one")), two(greeter("two")), three(greeter("six"));
  const int kept = freePort(), removed = freePort(), added = freePort();
  Daemon daemon(configJson({tunnelJson(kept, one.port()), tunnelJson(removed, two.port())}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  Conn open = Conn::dial("127.0.0.1", removed);
  ASSERT_EQ(open.readExactly(3), "two");

  Json next = configJson({tunnelJson(kept, three.port()), tunnelJson(added, one.port())});
  next["user"] = "nobody";
  writeConfig(daemon.dir(), next);
  ASSERT_TRUE(reloadAndWait(daemon, 1)) << daemon.err();
  const std::string err = daemon.err();
  EXPECT_EQ(count(err, kReloaded), 1u) << err;
  EXPECT_EQ(count(err, "WARNING: A changed user or group takes effect only after a restart."), 1u) << err;

  EXPECT_EQ(greeting(kept, 3), "six");  // same listen address, new backend
  EXPECT_EQ(greeting(added, 3), "one");
  EXPECT_TRUE(waitUntil([&] { return !Conn::dial("127.0.0.1", removed).valid(); })) << "still accepting";
  // The relay of the removed tunnel goes on.
  ASSERT_TRUE(open.sendAll("still here"));
  EXPECT_EQ(open.readExactly(10), "still here");
}

// "max-connections" changed by a reload counts the relays open then: a higher limit admits the waiting
// client at once, a lower one admits nobody until enough relays ended.
TEST(ReloadTunnels, AChangedConnectionLimitCountsTheOpenRelays) {
  Server backend(greeter("hi"));
  const int port = freePort();
  const auto limited = [&](int most) {
    Json tunnel = tunnelJson(port, backend.port());
    tunnel["listen"]["max-connections"] = most;
    return configJson({tunnel});
  };
  Daemon daemon(limited(3));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  std::vector<Conn> served;
  for (int i = 0; i < 3; ++i) {
    served.push_back(Conn::dial("127.0.0.1", port));
    ASSERT_EQ(served.back().readExactly(2), "hi");
  }
  Conn fourth = Conn::dial("127.0.0.1", port);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(backend.accepted(), 3);

  writeConfig(daemon.dir(), limited(4));
  ASSERT_TRUE(reloadAndWait(daemon, 1)) << daemon.err();
  EXPECT_EQ(fourth.readExactly(2), "hi") << "a raised limit admits the waiting client";
  served.push_back(std::move(fourth));

  writeConfig(daemon.dir(), limited(2));
  ASSERT_TRUE(reloadAndWait(daemon, 2)) << daemon.err();
  Conn fifth = Conn::dial("127.0.0.1", port);
  served[0].close();
  served[1].close();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(backend.accepted(), 4) << "two relays are open, as many as the lowered limit";
  served[2].close();
  EXPECT_EQ(fifth.readExactly(2), "hi");
  EXPECT_EQ(backend.accepted(), 5);
}

// Building a TLS tunnel's settings costs tens of milliseconds (as at the start), so the TLS case makes
// shorter rounds; FERRYGATE_SOAK=1 gives both rounds of 500.
struct LeakCase {
  std::string name;
  bool tls;
  int perRound, warmUp;
};

class RepeatedReloads : public ::testing::TestWithParam<LeakCase> {};

TEST_P(RepeatedReloads, GiveBackMemoryAndDescriptors) {
  const LeakCase& c = GetParam();
  const char* soak = std::getenv("FERRYGATE_SOAK");
  const int kPerRound = soak != nullptr && std::string(soak) == "1" ? 500 : sanitized() ? c.perRound / 5 : c.perRound;
  const int kWarmUp = std::min(c.warmUp, kPerRound);
  Server echo(echoBack);
  const int port = freePort(), tlsPort = freePort();
  Json tls = endpointJson(tlsPort);
  tls["certs"] = Json::array({certJson(localhostCert().cert, localhostCert().key)});
  std::vector<Json> tunnels{tunnelJson(port, echo.port())};
  if (c.tls) tunnels.push_back(tunnelJson(tls, endpointJson(echo.port())));
  Daemon daemon(configJson(tunnels));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const int pid = daemon.child().pid();
  const std::optional<int> listening = openSockets(pid);
  if (!listening) GTEST_SKIP() << "no /proc";
  // Measured once the relays of the round just done have closed.
  const auto settled = [&] { return waitUntil([&] { return openSockets(pid) == listening; }); };

  int reloads = 0;
  // Relays opened and closed around every reload, through the plain and the TLS tunnel.
  const auto reloadRound = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (roundTrip(port, "ping") != "ping") return false;
      if (c.tls && echoOverTls(tlsPort, "ping") != "localhost") return false;
      if (!reloadAndWait(daemon, ++reloads)) return false;
    }
    return true;
  };
  ASSERT_TRUE(reloadRound(kWarmUp)) << daemon.err();
  ASSERT_TRUE(settled());
  const std::optional<int> baseDescriptors = openDescriptorsButPipes(pid);
  // A leak of 1 MiB a round grows every round and fails; a busy machine's one-time allocator step does not.
  const ResidentTrend trend = residentSettles(
      pid, 1024, sanitized() ? 1 : 4, [&] { return reloadRound(kPerRound); }, settled);
  EXPECT_EQ(count(daemon.err(), kReloaded), static_cast<size_t>(reloads)) << daemon.err();
  ASSERT_TRUE(settled());
  std::printf("%d reloads: descriptors %d, %d; resident growth by round of %d (KiB):", reloads,
              baseDescriptors.value_or(-1), openDescriptorsButPipes(pid).value_or(-1), kPerRound);
  for (const long growth : trend.growthKiB) std::printf(" %ld", growth);
  std::printf("\n");
  EXPECT_EQ(openDescriptorsButPipes(pid), baseDescriptors);
  if (!sanitized()) {
    EXPECT_TRUE(trend.settled) << "resident memory grew in every round";
  }
}

INSTANTIATE_TEST_SUITE_P(ReloadTunnels, RepeatedReloads,
                         ::testing::Values(LeakCase{"plain", false, 150, 50}, LeakCase{"tls", true, 20, 20}),
                         ByCaseName());

}  // namespace
}  // namespace ferrygate::test
