// SPDX-License-Identifier: BSD-2-Clause
#include "admission/connection_cap.h"

#include <utility>

namespace ferrygate {

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
  if (this != &other) {
    if (cap_) cap_->release();
    cap_ = std::move(other.cap_);
  }
  return *this;
}

ConnectionSlot::~ConnectionSlot() {
  if (cap_) cap_->release();
}

asio::awaitable<ConnectionSlot> ConnectionCap::admit() {
  // Without a limit only the count moves: no lock on the accept path.
  if (limit_.load() <= 0) {
    open_.fetch_add(1);
    co_return ConnectionSlot(shared_from_this());
  }
  asio::steady_timer wake(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      const int64_t limit = limit_.load();
      if (limit <= 0 || open_.load() < limit) {
        open_.fetch_add(1);
        co_return ConnectionSlot(shared_from_this());
      }
      // Registered under the lock that release takes, so a place freed from now on wakes this wait.
      wake.expires_at(asio::steady_timer::time_point::max());
      waiting_.push_back(&wake);
    }
    co_await wake.async_wait(kAsTuple);
  }
}

void ConnectionCap::setLimit(int64_t limit) {
  limit_.store(limit);
  wakeAll();
}

void ConnectionCap::release() {
  // The count drops before the limit is read: a wait registered under a limit set meanwhile either sees
  // the lower count or is woken here.
  open_.fetch_sub(1);
  if (limit_.load() > 0) wakeAll();
}

void ConnectionCap::wakeAll() {
  std::vector<asio::steady_timer*> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiting_);
  }
  // Each timer belongs to its acceptor's thread; its wait ends there.
  for (asio::steady_timer* timer : woken) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

}  // namespace ferrygate
