// SPDX-License-Identifier: BSD-2-Clause
// backends/backend_health.h — what is known of one backend of a "backends" list, shared by every worker:
// its failed dials in a row and until when it is skipped (passive health), its open relays, and its dial
// counts for the metrics. Kept by a reload for the same address on the same tunnel and route.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/net.h"

namespace ferrygate {

inline constexpr size_t kDialFailureKinds = 5;  // the values of DialFailure

struct BackendHealth {
  std::atomic<int64_t> failuresInARow{0};
  std::atomic<int64_t> skippedUntil{0};  // steady clock nanoseconds; 0 while up
  std::atomic<int64_t> activeRelays{0};
  std::atomic<uint64_t> dials{0};
  std::array<std::atomic<uint64_t>, kDialFailureKinds> failures{};

  bool skipped(Clock::time_point now) const {
    const int64_t until = skippedUntil.load(std::memory_order_relaxed);
    return until != 0 && now.time_since_epoch().count() < until;
  }
};

// One backend as the metrics name it.
struct BackendFacts {
  std::string tunnel;   // the tunnel's label
  std::string route;    // the route's label; empty for a tunnel without routes
  std::string backend;  // "address:port"
  std::shared_ptr<BackendHealth> health;
};

// The health of the backend `backend` of `route` on the tunnel listening on `listen`: the one a running
// tunnel already has for it, else a new one; `tunnel` is the label the metrics show. Lives as long as a
// running tunnel holds it.
std::shared_ptr<BackendHealth> backendHealthFor(const std::string& listen, const std::string& route,
                                                const std::string& backend, const std::string& tunnel);

// Every backend some running tunnel holds, sorted by listener, route and backend.
std::vector<BackendFacts> runningBackends();

// The connect sides whose every backend is skipped now, each as its tunnel's label and, for a route's, the
// route's label after a space.
std::vector<std::string> sidesWithoutHealthyBackend();

// While held, counts one open relay of its backend.
class RelayOnBackend {
 public:
  RelayOnBackend() = default;
  explicit RelayOnBackend(std::shared_ptr<BackendHealth> health) : health_(std::move(health)) {
    health_->activeRelays.fetch_add(1, std::memory_order_relaxed);
  }
  RelayOnBackend(RelayOnBackend&& other) noexcept = default;
  RelayOnBackend& operator=(RelayOnBackend&& other) noexcept {
    release();
    health_ = std::move(other.health_);
    return *this;
  }
  RelayOnBackend(const RelayOnBackend&) = delete;
  RelayOnBackend& operator=(const RelayOnBackend&) = delete;
  ~RelayOnBackend() { release(); }

 private:
  void release() {
    if (health_) health_->activeRelays.fetch_sub(1, std::memory_order_relaxed);
    health_.reset();
  }
  std::shared_ptr<BackendHealth> health_;
};

}  // namespace ferrygate
