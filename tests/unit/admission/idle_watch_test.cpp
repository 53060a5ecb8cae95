// SPDX-License-Identifier: BSD-2-Clause
// The idle watch on a real event loop, run by the test's own thread as a worker runs it: a relay that moves
// nothing is stopped between its limit and one tick more, one that keeps moving is not, and a limit of 0
// watches nothing.
#include "admission/idle_watch.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <optional>

namespace ferrygate {
namespace {

using namespace std::chrono_literals;
using Clock = IdleWatch::Clock;

constexpr std::chrono::seconds kLimit{1};

// A relay under watch: when the watch stopped it.
struct WatchedRelay {
  IdleWatch watch;
  std::optional<Clock::time_point> stoppedAt;

  void start(asio::io_context& io, std::chrono::seconds limit) {
    watch.start(io.get_executor(), limit, &WatchedRelay::stop, this);
  }
  static void stop(void* relay) { static_cast<WatchedRelay*>(relay)->stoppedAt = Clock::now(); }
};

// Moves bytes on the relay every few milliseconds until `until`, and notes when it last did.
asio::awaitable<void> keepMoving(WatchedRelay& relay, Clock::time_point until, Clock::time_point& lastMoved) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (Clock::now() < until) {
    lastMoved = Clock::now();
    relay.watch.moved();
    pause.expires_after(20ms);
    co_await pause.async_wait(kAsTuple);
  }
}

// How late the loop runs its timers: a busy machine delays the tick that stops a relay as much, so the
// bound on the stop is the limit, one tick and this lateness (checked every few milliseconds), and a margin.
struct Lateness {
  Clock::duration most{};

  Clock::duration bound() const { return kLimit + IdleWatch::kTick + most + 50ms; }
};

asio::awaitable<void> measureLateness(Lateness& lateness) {
  asio::steady_timer probe(co_await asio::this_coro::executor);
  for (;;) {
    probe.expires_after(5ms);
    co_await probe.async_wait(kAsTuple);
    lateness.most = std::max(lateness.most, Clock::now() - probe.expiry());
  }
}

// Runs the loop until `relay` is stopped, at most `limit` more.
void runUntilStopped(asio::io_context& io, const WatchedRelay& relay, std::chrono::seconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (!relay.stoppedAt && Clock::now() < end) io.run_for(10ms);
}

TEST(IdleWatch, ARelayIsStoppedWithinOneTickOfItsLimitWithoutAMoveAndNotWhileItMoves) {
  Lateness lateness;
  asio::io_context io;
  asio::co_spawn(io, measureLateness(lateness), asio::detached);
  WatchedRelay idle, moving;
  const Clock::time_point begun = Clock::now();
  idle.start(io, kLimit);
  moving.start(io, kLimit);
  Clock::time_point lastMoved = begun;
  asio::co_spawn(io, keepMoving(moving, begun + 2 * kLimit + 500ms, lastMoved), asio::detached);

  runUntilStopped(io, idle, 10s);
  ASSERT_TRUE(idle.stoppedAt);
  EXPECT_TRUE(idle.watch.expired());
  EXPECT_GE(*idle.stoppedAt - begun, kLimit);
  EXPECT_LE(*idle.stoppedAt - begun, lateness.bound());

  // Still moving at more than twice its limit; once it stops moving, its limit counts from its last move.
  runUntilStopped(io, moving, 10s);
  ASSERT_TRUE(moving.stoppedAt);
  EXPECT_GE(lastMoved - begun, 2 * kLimit);
  EXPECT_GE(*moving.stoppedAt - lastMoved, kLimit);
  EXPECT_LE(*moving.stoppedAt - lastMoved, lateness.bound());
}

TEST(IdleWatch, ALimitOfZeroWatchesNothing) {
  asio::io_context io;
  WatchedRelay relay;
  relay.start(io, 0s);
  relay.watch.moved();
  // No scan was armed: the loop has nothing to do and returns at once.
  io.run_for(2 * kLimit);
  EXPECT_TRUE(io.stopped());
  EXPECT_FALSE(relay.stoppedAt);
  EXPECT_FALSE(relay.watch.expired());
}

}  // namespace
}  // namespace ferrygate
