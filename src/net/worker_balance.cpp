// SPDX-License-Identifier: BSD-2-Clause
#include "net/worker_balance.h"

#include <utility>

namespace ferrygate {

WorkerShare& WorkerShare::operator=(WorkerShare&& other) noexcept {
  if (this != &other) {
    leave();
    held_ = std::exchange(other.held_, nullptr);
    worker_ = other.worker_;
  }
  return *this;
}

void WorkerBalance::setUp(Workers& workers) {
  loops_.clear();
  for (size_t i = 0; i < workers.size(); ++i) loops_.push_back(&workers.at(i));
  held_ = std::make_unique<Held[]>(loops_.size());
}

WorkerShare WorkerBalance::place(size_t accepting) {
  if (loops_.size() < 2 || accepting >= loops_.size()) return WorkerShare(nullptr, accepting);
  const int64_t mine = held_[accepting].clients.load(std::memory_order_relaxed);
  size_t least = accepting;
  int64_t fewest = mine;
  for (size_t i = 0; i < loops_.size(); ++i) {
    const int64_t held = held_[i].clients.load(std::memory_order_relaxed);
    if (held < fewest) {
      fewest = held;
      least = i;
    }
  }
  const int64_t margin = fewest < kFew ? 0 : fewest / 4 + kSwing;
  const size_t target = mine > fewest + margin ? least : accepting;
  held_[target].clients.fetch_add(1, std::memory_order_relaxed);
  return WorkerShare(&held_[target].clients, target);
}

}  // namespace ferrygate
