// SPDX-License-Identifier: BSD-2-Clause
// engine/service.h — one task per accepted client: its set-up, backend connection and relay.
#pragma once
#include <atomic>
#include <memory>

#include "admission/connection_cap.h"
#include "config/model.h"
#include "engine/tunnel_registry.h"
#include "engine/tunnel_settings.h"
#include "net/byte_stream.h"
#include "net/worker_balance.h"
#include "net/workers.h"

namespace ferrygate {

// Dials the backend for one client accepted by a listener of listenTcp, whose socket options it inherits (and
// does a TLS listener's handshake), then leaves the relay to a task of its own that runs until both are
// done; when the backend cannot be reached or the handshake fails or outlasts "handshake-timeout", the
// client is closed by the time it returns. A tunnel with routes dials once the client's handshake (or, passing
// TLS through, its hello) has told which route takes it; a client none takes is closed without a dial. `slot` (the
// client's place under the tunnel's cap) and `share` (its count on its worker) are held until then, or until the relay
// ends.
asio::awaitable<void> handleConn(Tcp::socket client, std::shared_ptr<const RunningTunnel> tunnel,
                                 ConnectionSlot slot = {}, WorkerShare share = {});

}  // namespace ferrygate
