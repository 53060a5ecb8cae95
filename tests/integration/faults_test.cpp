// SPDX-License-Identifier: BSD-2-Clause
// Faults around a running tunnel, through the built binary: peers that reset or vanish mid-transfer, readers
// that stop reading, a TLS backend that never answers, the descriptor limit, and many short connections. The
// daemon must keep serving, keep its memory bounded and give back every descriptor.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "support/daemon.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/pool_server.h"
#include "support/proc_stats.h"
#include "support/process.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

// A tunnel in front of `backend` on a fresh port; `connectExtra` adds to or replaces members of its connect side.
struct Front {
  int port = freePort();
  Daemon daemon;
  Front(int backendPort, const Json& connectExtra = Json::object()) : daemon(config(port, backendPort, connectExtra)) {}
  int pid() { return daemon.child().pid(); }

  static Json config(int port, int backendPort, const Json& connectExtra) {
    Json tunnel = tunnelJson(port, backendPort);
    tunnel["connect"].update(connectExtra);
    return configJson({tunnel});
  }
};

// Waits (bounded) until the daemon holds at most `most` descriptors besides the pipes its workers keep;
// closes finish after the peers see them.
bool descriptorsSettle(int pid, int most) {
  return waitUntil([&] { return openDescriptorsButPipes(pid).value_or(0) <= most; });
}

// Waits (bounded) until the daemon holds no more sockets than `most`: the relays before have closed theirs.
bool socketsSettle(int pid, int most) {
  return waitUntil([&] { return openSockets(pid).value_or(0) <= most; });
}

// The largest resident size the daemon shows within `span`, sampled every 50 ms.
long peakResidentKiB(int pid, std::chrono::milliseconds span) {
  long peak = 0;
  for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
    peak = std::max(peak, residentKiB(pid).value_or(0));
    std::this_thread::sleep_for(50ms);
  }
  return peak;
}

template <typename T>
std::optional<T> waitFor(std::future<T>& future) {
  if (future.wait_for(20s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// A backend whose first connection gets `first` and every later one an echo.
Server::Serve firstThenEcho(std::function<void(Conn&)> first) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [calls, first = std::move(first)](Conn& conn) {
    if ((*calls)++ == 0) return first(conn);
    echoBack(conn);
  };
}

TEST(Faults, BackendResetMidTransferEndsOnlyThatRelay) {
  const std::string data = randomBytes(256 * 1024, 11);
  // The backend waits for the relay's first bytes: a reset before the dial has completed is a dial failure.
  Server backend(firstThenEcho([&](Conn& conn) {
    if (conn.readExactly(2) != "go") return;
    conn.sendAll(data);
    conn.reset();
  }));
  Front front(backend.port());
  ASSERT_TRUE(front.daemon.started()) << front.daemon.err();

  Conn client = Conn::dial("127.0.0.1", front.port);
  ASSERT_TRUE(client.sendAll("go"));
  const std::string got = client.readAll();
  // A reset throws away what the tunnel had not read yet: the client gets a prefix, then the end.
  EXPECT_LE(got.size(), data.size());
  EXPECT_EQ(checksum(got), checksum(std::string_view(data).substr(0, got.size())));
  EXPECT_TRUE(client.atEnd());
  EXPECT_EQ(roundTrip(front.port, "next client"), "next client");
  EXPECT_EQ(count(front.daemon.err(), "WARNING"), 0u) << front.daemon.err();
}

TEST(Faults, ClientVanishingMidTransferClosesTheBackendAndServingGoesOn) {
  std::promise<bool> backendRefused;
  Server backend(firstThenEcho([&](Conn& conn) {
    const std::string chunk = randomBytes(kMiB, 12);
    bool sent = true;
    for (int i = 0; i < 64 && sent; ++i) sent = conn.sendAll(chunk);
    backendRefused.set_value(!sent);
  }));
  Front front(backend.port());
  ASSERT_TRUE(front.daemon.started()) << front.daemon.err();

  Conn client = Conn::dial("127.0.0.1", front.port);
  ASSERT_EQ(client.readExactly(100 * 1024).size(), 100u * 1024);
  client.reset();
  std::future<bool> refused = backendRefused.get_future();
  EXPECT_EQ(waitFor(refused), std::optional<bool>(true)) << "the backend could send all 64 MiB";
  EXPECT_EQ(roundTrip(front.port, "next client"), "next client");
  EXPECT_EQ(count(front.daemon.err(), "WARNING"), 0u) << front.daemon.err();
}

// 64 MiB offered to a side that does not read for a while: the relay holds no more than its buffers, so the
// daemon's resident size grows by far less than the data, and every byte arrives once reading starts.
TEST(Faults, SlowReaderOnEitherSideKeepsMemoryBounded) {
  const std::string data = randomBytes(64 * kMiB, 13);
  const uint64_t sum = checksum(data);
  for (const bool slowClient : {true, false}) {
    SCOPED_TRACE(slowClient ? "the client does not read" : "the backend does not read");
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::promise<uint64_t> backendGot;
    Server backend([&](Conn& conn) {
      if (conn.readExactly(5) != "hello") return;
      if (slowClient) {
        conn.sendAll(data);
        return;
      }
      started.wait_for(20s);
      backendGot.set_value(checksum(conn.readExactly(data.size())));
    });
    Front front(backend.port());
    ASSERT_TRUE(front.daemon.started()) << front.daemon.err();
    ASSERT_EQ(roundTrip(front.port, "warm"), "");  // the backend ends a connection that does not say hello
    const long before = residentKiB(front.pid()).value_or(0);

    Conn client = Conn::dial("127.0.0.1", front.port);
    ASSERT_TRUE(client.sendAll("hello"));
    std::thread sender;
    if (!slowClient) sender = std::thread([&] { client.sendAll(data); });
    const long peak = peakResidentKiB(front.pid(), 1500ms);
    go.set_value();
    if (slowClient) {
      EXPECT_EQ(checksum(client.readExactly(data.size())), sum);
    } else {
      std::future<uint64_t> got = backendGot.get_future();
      EXPECT_EQ(waitFor(got), std::optional<uint64_t>(sum));
    }
    if (sender.joinable()) sender.join();
    std::cerr << "resident KiB before " << before << ", at most " << peak << " with 64 MiB offered\n";
    if (!sanitized()) {
      EXPECT_LT(peak - before, 16 * 1024) << "KiB resident before " << before << ", at most " << peak;
    }
  }
}

TEST(Faults, TlsBackendThatNeverAnswersIsGivenUpAtTheTimeLimit) {
  Server silent([](Conn& conn) { conn.readAll(); });
  Front front(silent.port(), {{"tls", true}, {"server-verify", "skip"}, {"timeout", 1}});
  ASSERT_TRUE(front.daemon.started()) << front.daemon.err();
  const int descriptors = openDescriptorsButPipes(front.pid()).value_or(0);

  for (int i = 0; i < 2; ++i) {
    Conn client = Conn::dial("127.0.0.1", front.port);
    ASSERT_TRUE(client.valid());
    EXPECT_TRUE(client.atEnd()) << "the client was not closed";
  }
  const std::string expected = warning("Failed to dial to backend server: ", tunnelLabel(front.port, silent.port()),
                                       "dial tls 127.0.0.1:" + std::to_string(silent.port()) + ": i/o timeout");
  EXPECT_TRUE(front.daemon.waitForReports(expected, 2)) << front.daemon.err();
  EXPECT_EQ(silent.accepted(), 2);
  EXPECT_TRUE(descriptorsSettle(front.pid(), descriptors));
}

// With no descriptor left every accept fails. Each failure is warned, but the retries are paced: an unpaced
// loop warns thousands of times a second. Once descriptors are free again the waiting client is served.
TEST(Faults, AtTheDescriptorLimitFailedAcceptsArePacedAndServiceResumes) {
  Server echo(echoBack);
  Front front(echo.port());
  ASSERT_TRUE(front.daemon.started()) << front.daemon.err();
  const int pid = front.pid();
  const int idleSockets = openSockets(pid).value_or(0);
  ASSERT_EQ(roundTrip(front.port, "warm"), "warm");
  rlimit original{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  // The warm-up relay's descriptors must be closed first, or the limit would leave their numbers free.
  ASSERT_TRUE(socketsSettle(pid, idleSockets));
  const rlim_t none = limitLeaving(pid, 0);
  if (none == 0) GTEST_SKIP() << "no /proc";
  const rlimit full{none, original.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &full, nullptr), 0);

  Conn waiting = Conn::dial("127.0.0.1", front.port);  // completed by the kernel, left in the backlog
  ASSERT_TRUE(waiting.valid());
  const std::string failed =
      warning("Failed to build connect from client: ", tunnelLabel(front.port, echo.port()),
              "accept tcp 127.0.0.1:" + std::to_string(front.port) + ": accept: too many open files");
  ASSERT_TRUE(front.daemon.waitForReports(failed, 1)) << front.daemon.err();
  const size_t first = count(front.daemon.err(), failed);
  std::this_thread::sleep_for(1s);
  const size_t inASecond = count(front.daemon.err(), failed) - first;
  std::cerr << inASecond << " failed accepts warned in one second\n";
  EXPECT_GE(inASecond, 1u);
  EXPECT_LT(inASecond, 50u) << "failed accepts are retried without a pause";

  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  ASSERT_TRUE(waiting.sendAll("resumed"));
  EXPECT_EQ(waiting.readExactly(7), "resumed") << front.daemon.err();
  EXPECT_EQ(roundTrip(front.port, "and the next"), "and the next");
}

TEST(Faults, ThousandsOfShortConnectionsLeaveNoDescriptorOrMemoryBehind) {
  // Many connections in a row: a fixed thread that greets each one and closes it.
  PoolServer greeter([](Conn& conn) { conn.sendAll("ok"); }, 1);
  Front front(greeter.port());
  ASSERT_TRUE(front.daemon.started()) << front.daemon.err();
  const int idleSockets = openSockets(front.pid()).value_or(0);
  auto shortConnections = [&](int n) {
    int served = 0;
    for (int i = 0; i < n; ++i) {
      Conn client = Conn::dial("127.0.0.1", front.port);
      served += client.readAll() == "ok";
    }
    return served;
  };
  ASSERT_EQ(shortConnections(200), 200);                 // every worker has run relays once
  ASSERT_TRUE(socketsSettle(front.pid(), idleSockets));  // the last closes have reached the daemon
  const int descriptors = openDescriptorsButPipes(front.pid()).value_or(0);
  const long resident = residentKiB(front.pid()).value_or(0);

  // Rounds of 2500 until one leaves resident memory less than 2 MiB higher: a leak of a kilobyte a
  // connection fails every round, while a busy machine's one-time allocator step passes the next one.
  const int perRound = sanitized() ? 2000 : 2500;
  int served = 0, made = 0;
  const ResidentTrend trend = residentSettles(
      front.pid(), 2048, sanitized() ? 1 : 4,
      [&] {
        made += perRound;
        served += shortConnections(perRound);
        return true;
      },
      [&] { return socketsSettle(front.pid(), idleSockets); });
  EXPECT_EQ(served, made);
  EXPECT_TRUE(descriptorsSettle(front.pid(), descriptors))
      << openDescriptorsButPipes(front.pid()).value_or(0) << " descriptors open, " << descriptors << " before";
  std::cerr << made << " connections: descriptors " << descriptors << " -> "
            << openDescriptorsButPipes(front.pid()).value_or(0) << ", resident KiB " << resident
            << ", growth by round:";
  for (const long growth : trend.growthKiB) std::cerr << " " << growth;
  std::cerr << "\n";
  if (!sanitized()) {
    EXPECT_TRUE(trend.settled) << "resident memory grew in every round";
  }
  EXPECT_EQ(count(front.daemon.err(), "WARNING"), 0u) << front.daemon.err();
}

}  // namespace
}  // namespace ferrygate::test
