// SPDX-License-Identifier: BSD-2-Clause
// daemon/tunnel_features.h — the features a tunnel's connections get, built with its settings. A new feature
// is a folder of its own and one line here.
#pragma once
#include <cstddef>
#include <memory>

#include "engine/tunnel_settings.h"
#include "observe/connection_meter.h"

namespace ferrygate {

// What decides the features besides each tunnel's record: whether the configuration has the metrics
// endpoint, the number of workers that count, and on a reload the features of the tunnel running on the
// same listen address, whose state a kept tunnel goes on with (the per-client counts).
struct FeatureChoice {
  bool metered = false;
  size_t workers = 1;
  TunnelFeatures running;
};

// Adds the features of the tunnel's record to it: the PROXY protocol, the per-client rules, the meters and
// the connection log, in the order they act. The meters are left in `metering` too, for the caller to keep
// counting into a reloaded tunnel's earlier counters (MeteredTunnel::keepCounting) before the settings are put
// to use.
FeatureBuilder tunnelFeatures(FeatureChoice choice, std::shared_ptr<MeteredTunnel>& metering);

}  // namespace ferrygate
