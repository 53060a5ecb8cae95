// SPDX-License-Identifier: BSD-2-Clause
#include "support/wait.h"

#include <thread>

namespace ferrygate::test {

// Tests the condition before the deadline, so it runs at least once even with a zero limit. A slow
// condition can overrun the limit.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ferrygate::test
