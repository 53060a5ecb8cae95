// SPDX-License-Identifier: BSD-2-Clause
// backends/backend_set.h — the backends of one connect side with "backends": the order a client tries
// them in, by "balance", with the ones marked down last, and the passive health check that marks them.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "backends/backend_health.h"
#include "config/model.h"
#include "config/words.h"

namespace ferrygate {

inline constexpr int64_t kDefaultFailAfter = 3;
inline constexpr int64_t kDefaultSkipSeconds = 10;

struct Backend {
  std::string host;
  int64_t port = 0;
  std::shared_ptr<BackendHealth> health;
};

class BackendSet {
 public:
  // The connect side of `route` (empty: the tunnel's own) of `tunnel`, by which a reload finds the health
  // of its unchanged backends.
  BackendSet(const Tunnel& tunnel, const TCPConnect& connect, const std::string& route);

  // The backends in the order one client tries them: the ones up in the order "balance" gives, then the
  // ones marked down, so that a client is never refused only because every backend is.
  std::vector<const Backend*> order() const;

  // The outcome of one dial: a success brings the backend up; "fail-after" failures in a row mark it down
  // for "skip-seconds".
  void dialled(const Backend& backend) const;
  void failed(const Backend& backend, DialFailure reason) const;

  const std::vector<Backend>& backends() const { return backends_; }

 private:
  std::vector<Backend> backends_;
  Balance balance_;
  int64_t failAfter_;
  Clock::duration skipFor_;
  std::shared_ptr<std::atomic<uint64_t>> turn_ = std::make_shared<std::atomic<uint64_t>>(0);  // round-robin
};

}  // namespace ferrygate
