// SPDX-License-Identifier: BSD-2-Clause
// base/owned_counter.h — a counter that one thread writes and any thread reads, with plain relaxed stores:
// no locked instruction, so a count on the hot path costs as much as an ordinary add.
#pragma once
#include <atomic>
#include <cstdint>

namespace ferrygate {

class OwnedCounter {
 public:
  void add(uint64_t amount = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
  uint64_t read() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

}  // namespace ferrygate
