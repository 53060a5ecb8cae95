// SPDX-License-Identifier: BSD-2-Clause
#include "observe/meters.h"

#include <algorithm>

namespace ferrygate {

// Finds the first bound not below `seconds`, so a bound belongs to its own bucket as "le" asks:
// 0.005 gives 0, 0.03 gives 3 (bound 0.05), and 12 gives 11, the +Inf bucket.
size_t meter::handshakeBucket(double seconds) {
  const auto* at = std::lower_bound(kHandshakeBuckets.begin(), kHandshakeBuckets.end(), seconds);
  return static_cast<size_t>(at - kHandshakeBuckets.begin());
}

// At least one slot is made even for 0 workers, since mine() takes the worker's number modulo
// workerCount_. That member must stay declared before slots_, whose size is read from it.
TunnelMeters::TunnelMeters(std::string label, size_t workers, std::vector<CertificateExpiry> certificates,
                           std::shared_ptr<RouteMeters> routes)
    : label_(std::move(label)),
      workerCount_(std::max<size_t>(workers, 1)),
      slots_(new Slot[workerCount_]),
      certificates_(std::move(certificates)),
      routes_(std::move(routes)) {}

// Workers go on counting during the sum, so the totals are not a snapshot of one instant; related
// counters may differ by events in progress.
MeterTotals TunnelMeters::totals() const {
  MeterTotals sums{};
  for (size_t worker = 0; worker < workerCount_; ++worker) {
    for (size_t i = 0; i < meter::kCount; ++i) sums[i] += slots_[worker].counters[i].read();
  }
  return sums;
}

// Returns a copy, so the caller can format it without holding the lock against a reload.
std::vector<CertificateExpiry> TunnelMeters::certificates() const {
  const std::lock_guard<std::mutex> lock(certificatesMutex_);
  return certificates_;
}

void TunnelMeters::replaceCertificates(std::vector<CertificateExpiry> certificates) {
  const std::lock_guard<std::mutex> lock(certificatesMutex_);
  certificates_ = std::move(certificates);
}

std::shared_ptr<RouteMeters> TunnelMeters::routes() const {
  const std::lock_guard<std::mutex> lock(certificatesMutex_);
  return routes_;
}

void TunnelMeters::adoptRoutes(std::shared_ptr<RouteMeters> fresh) {
  const std::lock_guard<std::mutex> lock(certificatesMutex_);
  // Both must exist to be compared; otherwise the new ones are taken, and a reload that removes
  // the routes sets null.
  if (routes_ && fresh && routes_->labels() == fresh->labels()) return;
  routes_ = std::move(fresh);
}

// When the label is known, `fresh` only supplies its certificates, routes and rule flag; its own
// counts are dropped, so it must not have counted yet. Each getter releases its lock before the
// setter takes one, so the two tunnels' locks are never held together.
std::shared_ptr<TunnelMeters> MeterRegistry::keep(std::shared_ptr<TunnelMeters> fresh) {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& known : tunnels_) {
    if (known->label() == fresh->label()) {
      known->replaceCertificates(fresh->certificates());
      known->adoptRoutes(fresh->routes());
      known->setJudgesClients(fresh->judgesClients());
      return known;
    }
  }
  tunnels_.push_back(fresh);
  return fresh;
}

// Copies the pointers under the lock; the scrape then reads the meters without it, and its share
// in them keeps them alive.
std::vector<std::shared_ptr<const TunnelMeters>> MeterRegistry::all() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return {tunnels_.begin(), tunnels_.end()};
}

}  // namespace ferrygate
