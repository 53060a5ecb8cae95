// SPDX-License-Identifier: BSD-2-Clause
// observe/metrics_page.h — the text GET /metrics answers: every tunnel's counters summed over the workers,
// the loaded certificates' expiry, and the process's own facts.
#pragma once
#include <string>
#include <vector>

#include "observe/meters.h"

namespace ferrygate {

// The page of these tunnels and facts, in the text exposition format.
std::string metricsPage(const std::vector<std::shared_ptr<const TunnelMeters>>& tunnels, const ProcessFacts& facts);

}  // namespace ferrygate
