#include "tunnel/connection_cap.h"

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
  if (limit_ <= 0) co_return ConnectionSlot();
  asio::steady_timer wake(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (open_ < limit_) {
        ++open_;
        co_return ConnectionSlot(shared_from_this());
      }
      // Registered under the lock that release takes, so a place freed from now on wakes this wait.
      wake.expires_at(asio::steady_timer::time_point::max());
      waiting_.push_back(&wake);
    }
    co_await wake.async_wait(kAsTuple);
  }
}

void ConnectionCap::release() {
  std::vector<asio::steady_timer*> woken;
  {
    std::lock_guard lock(mutex_);
    --open_;
    woken.swap(waiting_);
  }
  // Each timer belongs to its acceptor's thread; its wait ends there.
  for (asio::steady_timer* timer : woken) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

}  // namespace ferrygate
