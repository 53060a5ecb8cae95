// Reloads that change the set of tunnels: listeners of kept addresses stay, removed tunnels stop accepting
// while their relays go on, new tunnels serve at once; and the repeated reload gives back what it took.
#include <gtest/gtest.h>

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

TEST(ReloadTunnels, RepeatedReloadsGiveBackMemoryAndDescriptors) {
  Server echo(echoBack);
  const int port = freePort();
  Daemon daemon(configJson({tunnelJson(port, echo.port())}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const int pid = daemon.child().pid();
  const int kReloads = sanitized() ? 100 : 500;
  const int kWarmUp = 50;

  std::optional<long> baseMemory;
  std::optional<int> baseDescriptors;
  for (int i = 1; i <= kReloads; ++i) {
    // A relay opened and closed around every reload.
    EXPECT_EQ(roundTrip(port, "ping"), "ping");
    ASSERT_TRUE(reloadAndWait(daemon, i)) << daemon.err();
    if (i == kWarmUp) {
      baseMemory = residentKiB(pid);
      baseDescriptors = openDescriptors(pid);
    }
  }
  EXPECT_EQ(count(daemon.err(), kReloaded), static_cast<size_t>(kReloads));
  if (!baseMemory || !baseDescriptors) GTEST_SKIP() << "no /proc";
  EXPECT_EQ(openDescriptors(pid), baseDescriptors);
  const long memory = residentKiB(pid).value_or(0);
  std::printf("reloads %d: resident %ld KiB after %d, %ld KiB after %d; descriptors %d, %d\n", kReloads, *baseMemory,
              kWarmUp, memory, kReloads, *baseDescriptors, openDescriptors(pid).value_or(-1));
  if (!sanitized()) {
    EXPECT_LT(memory, *baseMemory + 2048) << "resident memory grew";
  }
}

}  // namespace
}  // namespace ferrygate::test
