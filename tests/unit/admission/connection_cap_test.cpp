// SPDX-License-Identifier: BSD-2-Clause
// The connection cap with acceptors on worker threads of their own: the limit holds, a freed place or a
// reload's new limit wakes the waiting acceptors, and a cap without a limit only counts.
#include "admission/connection_cap.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "support/case_name.h"
#include "support/wait.h"

namespace ferrygate {
namespace {

using namespace std::chrono_literals;

// How long a wait that must end may take on a busy machine, and how long one that must not is watched.
constexpr auto kSoon = 10s;
constexpr auto kWhile = 200ms;

// An event loop on a thread of its own, as a daemon's worker runs it.
class Worker {
 public:
  Worker() : thread_([this] { io_.run(); }) {}
  ~Worker() {
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  // An acceptor's admit, run on this worker.
  std::future<ConnectionSlot> admit(const std::shared_ptr<ConnectionCap>& cap) {
    return asio::co_spawn(io_, cap->admit(), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_{io_.get_executor()};
  std::thread thread_;
};

bool admitted(std::future<ConnectionSlot>& admit, std::chrono::milliseconds within = kSoon) {
  return admit.wait_for(within) == std::future_status::ready;
}

// A place taken now; an empty slot (and a failure) when the admit waits.
ConnectionSlot slotNow(Worker& worker, const std::shared_ptr<ConnectionCap>& cap) {
  std::future<ConnectionSlot> admit = worker.admit(cap);
  if (!admitted(admit)) {
    ADD_FAILURE() << "the admit waited with " << cap->open() << " open";
    return {};
  }
  return admit.get();
}

// How many relays hold a place at once, counted by the relays themselves.
struct Holders {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::atomic<int> acceptorsDone{0};

  void enter() {
    const int held = ++now;
    int seen = most.load();
    while (held > seen && !most.compare_exchange_weak(seen, held)) {
    }
  }
};

// One acceptor: admits `relays` relays one after the other, each holding its place for a moment.
asio::awaitable<void> acceptRelays(std::shared_ptr<ConnectionCap> cap, Holders& holders, int relays) {
  asio::steady_timer relay(co_await asio::this_coro::executor);
  for (int i = 0; i < relays; ++i) {
    ConnectionSlot slot = co_await cap->admit();
    holders.enter();
    relay.expires_after(1ms);
    co_await relay.async_wait(kAsTuple);
    --holders.now;  // before the slot is given back at the end of the turn
  }
  ++holders.acceptorsDone;
}

TEST(ConnectionCap, TheLimitHoldsForAcceptorsOnSeveralThreads) {
  constexpr int kLimit = 3, kWorkers = 4, kAcceptorsEach = 2, kRelaysEach = 25;
  auto cap = std::make_shared<ConnectionCap>(kLimit);
  Holders holders;
  {
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kWorkers; ++i) workers.push_back(std::make_unique<Worker>());
    for (auto& worker : workers) {
      for (int i = 0; i < kAcceptorsEach; ++i)
        asio::co_spawn(worker->io(), acceptRelays(cap, holders, kRelaysEach), asio::detached);
    }
    EXPECT_TRUE(test::waitUntil([&] { return holders.acceptorsDone == kWorkers * kAcceptorsEach; }, 60s));
  }
  EXPECT_EQ(holders.most, kLimit);
  EXPECT_EQ(cap->open(), 0);
}

TEST(ConnectionCap, AWaitingAdmitWakesWhenAPlaceIsGivenBack) {
  auto cap = std::make_shared<ConnectionCap>(1);
  Worker worker;
  ConnectionSlot held = slotNow(worker, cap);
  std::future<ConnectionSlot> waiting = worker.admit(cap);
  EXPECT_FALSE(admitted(waiting, kWhile));
  held = ConnectionSlot();  // given back on this thread, not the worker's
  EXPECT_TRUE(admitted(waiting));
  EXPECT_EQ(cap->open(), 1);
}

struct RaisedLimitCase {
  const char* name;
  int64_t limit;
};

void PrintTo(const RaisedLimitCase& c, std::ostream* os) { *os << c.name; }

class ConnectionCapRaised : public testing::TestWithParam<RaisedLimitCase> {};

TEST_P(ConnectionCapRaised, WakesTheWaitingAdmitsAtOnce) {
  auto cap = std::make_shared<ConnectionCap>(1);
  Worker worker;
  ConnectionSlot held = slotNow(worker, cap);
  std::future<ConnectionSlot> waiting = worker.admit(cap);
  EXPECT_FALSE(admitted(waiting, kWhile));
  cap->setLimit(GetParam().limit);
  EXPECT_TRUE(admitted(waiting));
  EXPECT_EQ(cap->open(), 2);
}

INSTANTIATE_TEST_SUITE_P(ConnectionCap, ConnectionCapRaised,
                         testing::Values(RaisedLimitCase{"a higher limit", 2}, RaisedLimitCase{"no limit", 0}),
                         test::ByCaseName());

TEST(ConnectionCap, ALowerLimitCountsThePlacesOpenThen) {
  auto cap = std::make_shared<ConnectionCap>(3);
  Worker worker;
  std::vector<ConnectionSlot> held;
  for (int i = 0; i < 3; ++i) held.push_back(slotNow(worker, cap));
  cap->setLimit(1);
  std::future<ConnectionSlot> waiting = worker.admit(cap);
  // Two places must be given back before one is free under the new limit.
  for (int open = 2; open >= 1; --open) {
    held.pop_back();
    EXPECT_EQ(cap->open(), open);
    EXPECT_FALSE(admitted(waiting, kWhile)) << open << " open";
  }
  held.pop_back();
  EXPECT_TRUE(admitted(waiting));
  EXPECT_EQ(cap->open(), 1);
}

TEST(ConnectionCap, WithoutALimitEveryAdmitIsAtOnceAndCounted) {
  auto cap = std::make_shared<ConnectionCap>(0);
  Worker worker;
  std::vector<ConnectionSlot> held;
  for (int i = 0; i < 100; ++i) held.push_back(slotNow(worker, cap));
  EXPECT_EQ(cap->open(), 100);
  held.clear();
  EXPECT_EQ(cap->open(), 0);
}

}  // namespace
}  // namespace ferrygate
