// SPDX-License-Identifier: BSD-2-Clause
// daemon/run_daemon.h — the process that runs the tunnels: one task per tunnel opens its listener and
// accepts on every worker; the signal loop then serves reloads and the end.
#pragma once
#include <atomic>
#include <memory>

#include "config/model.h"
#include "daemon/tunnel_features.h"
#include "net/byte_stream.h"
#include "net/workers.h"

namespace ferrygate {

// Tunnels whose listener has not failed. The tunnel that brings it to zero ends the process.
inline std::atomic<int> activeTunnels{0};

// Builds the tunnel's TLS settings and its `features`, then wipes the key texts and pass phrases of its record; opens
// the tunnel's listener on the calling worker and accepts for the rest of the process on every worker, each client on
// the worker that accepted it or, when that one holds clearly more clients, on the least loaded one
// (net/worker_balance.h).
asio::awaitable<void> initTunnel(std::unique_ptr<Tunnel> tunnel, Workers& workers, FeatureChoice features);

// Runs the tunnels of `config` on one worker thread per core; SIGHUP reloads the configuration. Ends the
// process after SIGINT, SIGTERM or SIGQUIT with "\n" on standard output and status 0 (see signal_loop.h).
[[noreturn]] void runDaemon();

}  // namespace ferrygate
