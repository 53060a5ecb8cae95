// SPDX-License-Identifier: BSD-2-Clause
// base/wipe.h — overwriting memory that held a key or a pass phrase, and doing so whenever a scope ends.
#pragma once
#include <cstddef>
#include <utility>

namespace ferrygate {

// Overwrites `size` bytes at `bytes` in a way the compiler keeps.
void wipeBytes(void* bytes, size_t size);

// Runs `wipe` when the scope ends, on every way out.
template <typename Wipe>
class WipeOnExit {
 public:
  explicit WipeOnExit(Wipe wipe) : wipe_(std::move(wipe)) {}
  ~WipeOnExit() { wipe_(); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Wipe wipe_;
};

}  // namespace ferrygate
