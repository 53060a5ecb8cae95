// SPDX-License-Identifier: BSD-2-Clause
// tests/support/wait.h — waiting, bounded, for a condition that another thread or process brings about.
#pragma once
#include <chrono>
#include <functional>

namespace ferrygate::test {

// Checks `condition` every few milliseconds until it holds; false when it still does not after `limit`.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace ferrygate::test
