// SPDX-License-Identifier: BSD-2-Clause
#include "engine/tunnel_registry.h"

#include <asio/post.hpp>

namespace ferrygate {

namespace {

// Holds a client's settings and counts the client as open while any part of its connection holds them.
struct ClientLease {
  explicit ClientLease(std::shared_ptr<const RunningTunnel> held) : settings(std::move(held)) {
    openConnections.fetch_add(1);
  }
  ~ClientLease() { openConnections.fetch_sub(1); }
  // A copy would lower the count twice for one raise.
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;

  std::shared_ptr<const RunningTunnel> settings;
};

}  // namespace

// address_ is declared before settings_, so it is built while the parameter still holds its
// pointer.
Listener::Listener(Tcp::acceptor acceptor, std::shared_ptr<const RunningTunnel> settings)
    : acceptor_(std::move(acceptor)),
      address_(addressText(settings->record->Listen.Addr, settings->record->Listen.Port)),
      settings_(std::move(settings)) {}

std::shared_ptr<const RunningTunnel> Listener::settingsForClient() const {
  auto lease = std::make_shared<const ClientLease>(settings_);
  const RunningTunnel* settings = lease->settings.get();
  // This pointer shares ownership of the lease but points at the settings: dropping its last copy
  // destroys the lease, which lowers openConnections.
  return {std::move(lease), settings};
}

std::future<void> Listener::replaceSettings(std::shared_ptr<const RunningTunnel> settings) {
  auto taken = std::make_shared<std::promise<void>>();
  std::future<void> done = taken->get_future();
  // The captured self keeps the listener alive until the worker runs this.
  asio::post(acceptor_.get_executor(), [self = shared_from_this(), settings = std::move(settings), taken] {
    self->settings_ = settings;
    taken->set_value();
  });
  return done;
}

void Listener::close() {
  // Only the first call posts the close; closed() is true from here on, before the socket closes.
  if (closed_.exchange(true)) return;
  // The acceptor belongs to its worker's thread: the pending accept there ends with "aborted".
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    asio::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

bool TunnelRegistry::add(std::shared_ptr<Listener> listener) {
  // Once stopped, update returns false without running the lambda, so nothing is added.
  return update([&](Listeners& listeners) { listeners.push_back(std::move(listener)); });
}

void TunnelRegistry::startSettled() {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  settled_.notify_all();
}

void TunnelRegistry::waitForStart() {
  std::unique_lock lock(mutex_);
  // The flag stays set, so a call after the start has settled returns at once.
  settled_.wait(lock, [this] { return started_; });
}

void TunnelRegistry::closeAll() {
  std::lock_guard lock(mutex_);
  // Set under the lock that update takes, so no listener can join after the loop below.
  stopped_ = true;
  // Each close is only posted, and its task holds the listener, so clearing the list cannot free
  // it first.
  for (const auto& listener : listeners_) listener->close();
  listeners_.clear();
}

}  // namespace ferrygate
