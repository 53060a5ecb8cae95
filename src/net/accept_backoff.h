// SPDX-License-Identifier: BSD-2-Clause
// net/accept_backoff.h — the pause between failed accepts: a listener that cannot accept (for instance
// without free descriptors) must neither spin a core nor flood the console.
#pragma once
#include <algorithm>
#include <chrono>

namespace ferrygate {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kLongest{1000};

  // The pause before the next attempt after one more failure: 5 ms, doubling, at most 1 s.
  std::chrono::milliseconds failed() {
    pause_ = pause_.count() == 0 ? kFirst : std::min(pause_ * 2, kLongest);
    return pause_;
  }
  // An accept worked: the next failure starts from the shortest pause again.
  void succeeded() { pause_ = std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds pause_{0};
};

}  // namespace ferrygate
