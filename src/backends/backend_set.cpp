// SPDX-License-Identifier: BSD-2-Clause
#include "backends/backend_set.h"

#include <algorithm>

namespace ferrygate {

BackendSet::BackendSet(const Tunnel& tunnel, const TCPConnect& connect, const std::string& route)
    : balance_(balanceOf(connect.Balance).value_or(Balance::first)),
      failAfter_(connect.FailAfter > 0 ? connect.FailAfter : kDefaultFailAfter),
      skipFor_(std::chrono::seconds(connect.SkipSeconds > 0 ? connect.SkipSeconds : kDefaultSkipSeconds)) {
  const std::string listen = addressText(tunnel.Listen.Addr, tunnel.Listen.Port);
  const std::string label = tunnel.Name();
  for (const BackendAddress& entry : connect.Backends.value_or(std::vector<BackendAddress>{})) {
    const std::string address = addressText(entry.Addr, entry.Port);
    backends_.push_back({entry.Addr, entry.Port, backendHealthFor(listen, route, address, label)});
  }
}

std::vector<const Backend*> BackendSet::order() const {
  std::vector<const Backend*> up;
  std::vector<const Backend*> down;
  up.reserve(backends_.size());
  const Clock::time_point now = Clock::now();
  // Round-robin starts each client one further along the written order, then wraps around.
  const size_t start =
      balance_ == Balance::roundRobin ? turn_->fetch_add(1, std::memory_order_relaxed) % backends_.size() : 0;
  for (size_t i = 0; i < backends_.size(); ++i) {
    const Backend& backend = backends_[(start + i) % backends_.size()];
    (backend.health->skipped(now) ? down : up).push_back(&backend);
  }
  if (balance_ == Balance::leastConnections) {
    std::stable_sort(up.begin(), up.end(), [](const Backend* a, const Backend* b) {
      return a->health->activeRelays.load(std::memory_order_relaxed) <
             b->health->activeRelays.load(std::memory_order_relaxed);
    });
  }
  up.insert(up.end(), down.begin(), down.end());
  return up;
}

void BackendSet::dialled(const Backend& backend) const {
  BackendHealth& health = *backend.health;
  health.dials.fetch_add(1, std::memory_order_relaxed);
  health.failuresInARow.store(0, std::memory_order_relaxed);
  health.skippedUntil.store(0, std::memory_order_relaxed);
}

void BackendSet::failed(const Backend& backend, DialFailure reason) const {
  BackendHealth& health = *backend.health;
  health.dials.fetch_add(1, std::memory_order_relaxed);
  health.failures[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  if (health.failuresInARow.fetch_add(1, std::memory_order_relaxed) + 1 >= failAfter_) {
    const Clock::time_point until = Clock::now() + skipFor_;
    health.skippedUntil.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  }
}

}  // namespace ferrygate
