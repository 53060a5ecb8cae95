// SPDX-License-Identifier: BSD-2-Clause
// observe/route_meters.h — the counters of a tunnel with routes: the clients each route took, and those
// refused without a dial, by reason. Like the tunnel's own counters, each worker writes only its own slot.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/owned_counter.h"
#include "hooks/connection_hooks.h"
#include "net/current_worker.h"

namespace ferrygate {

class RouteMeters {
 public:
  // `labels`: each route's, then the tunnel's own connect side's when it has one.
  RouteMeters(std::vector<std::string> labels, size_t workers);

  // The calling worker's count of the route at `index` among the labels.
  OwnedCounter& taken(size_t index) { return counter(index); }
  OwnedCounter& refused(RouteRefusal refusal) { return counter(labels_.size() + static_cast<size_t>(refusal)); }

  const std::vector<std::string>& labels() const { return labels_; }
  // Per label, then per refusal reason, summed over the workers.
  std::vector<uint64_t> totals() const;

 private:
  static constexpr size_t kPerLine = 16;  // two cache lines of counters
  struct alignas(128) Line {
    std::array<OwnedCounter, kPerLine> counters;
  };
  OwnedCounter& counter(size_t index) {
    return lines_[(currentWorker % workerCount_) * linesPerWorker_ + index / kPerLine].counters[index % kPerLine];
  }

  std::vector<std::string> labels_;
  size_t workerCount_;
  size_t linesPerWorker_;
  std::unique_ptr<Line[]> lines_;
};

}  // namespace ferrygate
