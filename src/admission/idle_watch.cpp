// SPDX-License-Identifier: BSD-2-Clause
#include "admission/idle_watch.h"

#include <algorithm>
#include <memory>

namespace ferrygate {

// The watched relays of one worker thread and its timer, which runs only while there are some. A tick
// whose timer was replaced since it was armed does nothing (its generation is stale). Ticks keep to a
// fixed grid; one that ran late is followed at once, never by a burst of the ticks missed.
struct IdleScan {
  IdleWatch* first = nullptr;
  std::unique_ptr<asio::steady_timer> timer;
  uint64_t generation = 0;

  void add(IdleWatch& watch, const Tcp::socket::executor_type& executor) {
    watch.next_ = first;
    if (first != nullptr) first->prev_ = &watch;
    first = &watch;
    if (timer) return;
    timer = std::make_unique<asio::steady_timer>(executor);
    ++generation;
    arm(IdleWatch::Clock::now() + IdleWatch::kTick);
  }

  void remove(IdleWatch& watch) {
    if (watch.prev_ != nullptr) watch.prev_->next_ = watch.next_;
    if (watch.next_ != nullptr) watch.next_->prev_ = watch.prev_;
    if (first == &watch) first = watch.next_;
    if (first != nullptr) return;
    timer.reset();
    ++generation;
  }

  void arm(IdleWatch::Clock::time_point when) {
    timer->expires_at(when);
    timer->async_wait([armed = generation](const asio::error_code& error) { scan().tick(armed, error); });
  }

  // Stopping a relay only cancels its operations, whose completions run later: no watch leaves the list
  // while it is walked.
  void tick(uint64_t armed, const asio::error_code& error) {
    if (error || armed != generation) return;
    const IdleWatch::Clock::time_point now = IdleWatch::Clock::now();
    for (IdleWatch* watch = first; watch != nullptr; watch = watch->next_) watch->check(now);
    arm(std::max(timer->expiry() + IdleWatch::kTick, now));
  }

  static IdleScan& scan() {
    thread_local IdleScan perThread;
    return perThread;
  }
};

IdleWatch::~IdleWatch() {
  if (scan_ != nullptr) scan_->remove(*this);
}

void IdleWatch::start(const Tcp::socket::executor_type& executor, std::chrono::seconds limit, Stop stop, void* relay) {
  if (limit.count() <= 0) return;
  stop_ = stop;
  relay_ = relay;
  limit_ = limit;
  lastMoved_ = Clock::now();
  scan_ = &IdleScan::scan();
  scan_->add(*this, executor);
}

void IdleWatch::check(Clock::time_point now) {
  if (expired_ || now - lastMoved_ < limit_) return;
  expired_ = true;
  stop_(relay_);
}

}  // namespace ferrygate
