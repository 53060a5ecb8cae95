// SPDX-License-Identifier: BSD-2-Clause
// A plain tunnel moves its bytes by splice through pipes its workers lend: a direction holds one only while
// it has bytes to move, an idle relay holds none, and where no pipe can be had the relay copies instead.
// What the daemon holds is read from /proc.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/net.h"
#include "support/proc_stats.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// The pipes one worker keeps between relays (net/pipe_pool.cpp), two ends each.
constexpr int kKeptPipeEnds = 2 * 8;

// The calling thread runs on one core until restore: a daemon started meanwhile has one worker, as its
// worker count follows the cores it may run on.
class OneCore {
 public:
  OneCore() {
    cpu_set_t one;
    CPU_ZERO(&one);
    EXPECT_EQ(sched_getaffinity(0, sizeof before_, &before_), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &before_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  }
  void restore() { EXPECT_EQ(sched_setaffinity(0, sizeof before_, &before_), 0); }

 private:
  cpu_set_t before_;
};

// Neither ended nor reset by the peer, and nothing to read: a connection at rest.
bool atRest(const Conn& conn) {
  char byte;
  return ::recv(conn.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

struct OneWorkerDaemon {
  OneCore core;
  Daemon daemon;
  explicit OneWorkerDaemon(const Json& config) : daemon(config) { core.restore(); }
};

// Many relays whose backends stop reading each hold a pipe full of bytes at once, more than a worker keeps;
// once the backends have read everything, the relays stay open but idle, and the worker holds no more
// pipes than it keeps.
TEST(SplicedRelay, PipesAreHeldWhileBytesWaitAndGivenBackWhenRelaysGoIdle) {
  constexpr int kRelays = 16;
  constexpr size_t kSize = 16 << 20;
  const std::string data = randomBytes(kSize, 37);
  std::promise<void> readGate, endGate;
  std::shared_future<void> mayRead = readGate.get_future().share(), mayEnd = endGate.get_future().share();
  std::atomic<int> intact{0};
  Server backend([&](Conn& conn) {
    mayRead.wait();
    intact += checksum(conn.readExactly(kSize)) == checksum(data);
    mayEnd.wait();
    intact += conn.readAll().empty();
  });
  const int port = freePort();
  OneWorkerDaemon front(configJson({tunnelJson(port, backend.port())}));
  ASSERT_TRUE(front.daemon.started()) << front.daemon.err();
  const int pid = front.daemon.child().pid();
  const std::optional<int> basePipes = openPipes(pid);  // the daemon's own, before any relay
  if (!basePipes) GTEST_SKIP() << "no /proc";

  std::vector<Conn> clients;
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int i = 0; i < kRelays; ++i) {
    clients.push_back(Conn::dial("127.0.0.1", port));
    ASSERT_TRUE(clients.back().valid());
  }
  for (Conn& client : clients) senders.emplace_back([&] { sent += client.sendAll(data); });
  const bool allHeld = waitUntil([&] { return openPipes(pid).value_or(0) >= *basePipes + 2 * kRelays; });
  const int heldWhileWaiting = openPipes(pid).value_or(-1);
  readGate.set_value();
  for (auto& sender : senders) sender.join();
  EXPECT_TRUE(allHeld) << heldWhileWaiting << " pipe ends with " << kRelays << " relays waiting to write";
  EXPECT_EQ(sent, kRelays);
  EXPECT_TRUE(waitUntil([&] { return intact == kRelays; })) << intact << " of " << kRelays << " arrived intact";

  EXPECT_TRUE(waitUntil([&] { return openPipes(pid).value_or(-1) <= *basePipes + kKeptPipeEnds; }))
      << openPipes(pid).value_or(-1) << " pipe ends with every relay idle, " << *basePipes << " before any relay";
  for (Conn& client : clients) EXPECT_TRUE(atRest(client)) << "an idle relay was closed";

  // The ends pass on as before, and nothing more reaches the backends.
  endGate.set_value();
  for (Conn& client : clients) client.shutdownSend();
  EXPECT_TRUE(waitUntil([&] { return intact == 2 * kRelays; })) << intact - kRelays << " ends of " << kRelays;
  for (Conn& client : clients) EXPECT_EQ(client.readAll(), "");
}

// With no descriptor to spare for a pipe, a plain relay copies: the bytes arrive all the same, both ways.
TEST(SplicedRelay, WithoutADescriptorForAPipeTheRelayCopies) {
  Server echo(echoBack);
  const int port = freePort();
  OneWorkerDaemon front(configJson({tunnelJson(port, echo.port())}));
  ASSERT_TRUE(front.daemon.started()) << front.daemon.err();
  const int pid = front.daemon.child().pid();
  rlimit original{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  // Room for the client's and the backend's sockets and the next accept's try, not for a pipe's two ends;
  // the worker keeps no pipe yet.
  const std::optional<int> basePipes = openPipes(pid);
  const rlim_t threeLeft = limitLeaving(pid, 3);
  if (threeLeft == 0 || !basePipes) GTEST_SKIP() << "no /proc";
  const rlimit tight{threeLeft, original.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

  const std::string data = randomBytes(4 << 20, 38);
  const std::string echoed = roundTrip(port, data);
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(checksum(echoed) == checksum(data)) << "the copied bytes differ";
  EXPECT_EQ(openPipes(pid), basePipes);

  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  EXPECT_EQ(roundTrip(port, "spliced again"), "spliced again");
  EXPECT_EQ(count(front.daemon.err(), "WARNING"), 0u) << front.daemon.err();
}

}  // namespace
}  // namespace ferrygate::test
