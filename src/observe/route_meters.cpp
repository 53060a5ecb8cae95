// SPDX-License-Identifier: BSD-2-Clause
#include "observe/route_meters.h"

#include <algorithm>

namespace ferrygate {

// Lays out one block of counter lines per worker, with at least one worker and with the counters
// rounded up to whole lines so that no two blocks share a line, and adds the blocks up on request.
RouteMeters::RouteMeters(std::vector<std::string> labels, size_t workers)
    : labels_(std::move(labels)),
      workerCount_(std::max<size_t>(workers, 1)),
      linesPerWorker_((labels_.size() + kRouteRefusals + kPerLine - 1) / kPerLine),
      lines_(new Line[workerCount_ * linesPerWorker_]) {}

std::vector<uint64_t> RouteMeters::totals() const {
  std::vector<uint64_t> sums(labels_.size() + kRouteRefusals, 0);
  for (size_t worker = 0; worker < workerCount_; ++worker) {
    // With 16 counters to a line, index 18 is counters[2] of the worker's second line.
    for (size_t i = 0; i < sums.size(); ++i)
      sums[i] += lines_[worker * linesPerWorker_ + i / kPerLine].counters[i % kPerLine].read();
  }
  return sums;
}

}  // namespace ferrygate
