// Reloads that change the set of tunnels: listeners of kept addresses stay, removed tunnels stop accepting
// while their relays go on, new tunnels serve at once; and the repeated reload gives back what it took.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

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

// Building a TLS tunnel's settings costs tens of milliseconds (as at the start), so the TLS case makes
// fewer rounds; FERRYGATE_SOAK=1 gives it the 500 of the plain case.
struct LeakCase {
  std::string name;
  bool tls;
  int reloads, warmUp;
};

class RepeatedReloads : public ::testing::TestWithParam<LeakCase> {};

TEST_P(RepeatedReloads, GiveBackMemoryAndDescriptors) {
  const LeakCase& c = GetParam();
  const char* soak = std::getenv("FERRYGATE_SOAK");
  const int kReloads = soak != nullptr && std::string(soak) == "1" ? 500 : sanitized() ? c.reloads / 5 : c.reloads;
  const int kWarmUp = std::min(c.warmUp, kReloads / 2);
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

  std::optional<long> baseMemory;
  std::optional<int> baseDescriptors;
  for (int i = 1; i <= kReloads; ++i) {
    // Relays opened and closed around every reload, through the plain and the TLS tunnel.
    ASSERT_EQ(roundTrip(port, "ping"), "ping");
    if (c.tls) {
      ASSERT_EQ(echoOverTls(tlsPort, "ping"), "localhost");
    }
    ASSERT_TRUE(reloadAndWait(daemon, i)) << daemon.err();
    if (i == kWarmUp) {
      ASSERT_TRUE(settled());
      baseMemory = residentKiB(pid);
      baseDescriptors = openDescriptors(pid);
    }
  }
  EXPECT_EQ(count(daemon.err(), kReloaded), static_cast<size_t>(kReloads));
  ASSERT_TRUE(settled());
  const long memory = residentKiB(pid).value_or(0);
  const int descriptors = openDescriptors(pid).value_or(-1);
  std::printf("reloads %d: resident %ld KiB after %d, %ld KiB after %d; descriptors %d, %d\n", kReloads,
              baseMemory.value_or(0), kWarmUp, memory, kReloads, baseDescriptors.value_or(-1), descriptors);
  EXPECT_EQ(descriptors, baseDescriptors);
  if (!sanitized()) {
    EXPECT_LT(memory, baseMemory.value_or(0) + 2048) << "resident memory grew";
  }
}

INSTANTIATE_TEST_SUITE_P(ReloadTunnels, RepeatedReloads,
                         ::testing::Values(LeakCase{"plain", false, 500, 50}, LeakCase{"tls", true, 60, 20}),
                         ByCaseName());

}  // namespace
}  // namespace ferrygate::test
