// SPDX-License-Identifier: BSD-2-Clause
// engine/accept_loop.h — the accept loops of each listener, which hand every client to a worker.
#pragma once
#include <memory>
#include <vector>

#include "engine/tunnel_registry.h"
#include "engine/tunnel_settings.h"
#include "net/net.h"

namespace ferrygate {

// One listener per acceptor of a tunnel's listening socket (acceptorPerWorker), all with `settings`.
std::vector<std::shared_ptr<Listener>> listenersOf(std::vector<Tcp::acceptor> acceptors,
                                                   const std::shared_ptr<const RunningTunnel>& settings);

// Accepts on `listener` until it is closed, each client with the listener's settings of that moment, on the
// listener's worker unless it is handed to a less loaded one. One listener of each socket reports its failed accepts.
void startAccepting(std::shared_ptr<Listener> listener, bool reportsFailures);

}  // namespace ferrygate
