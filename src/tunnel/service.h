// tunnel/service.h — runs every configured tunnel until a termination signal ends the process: one task per
// tunnel (listener and accept loop) and one per accepted client (backend connection and relay).
#pragma once
#include <atomic>
#include <memory>

#include "config/model.h"
#include "tunnel/byte_stream.h"
#include "tunnel/connection_cap.h"
#include "tunnel/tunnel_registry.h"
#include "tunnel/tunnel_settings.h"
#include "tunnel/worker_balance.h"
#include "tunnel/workers.h"

namespace ferrygate {

// Tunnels whose listener has not failed. The tunnel that brings it to zero ends the process.
inline std::atomic<int> activeTunnels{0};

// Builds the tunnel's TLS settings, then wipes the key texts and pass phrases of its record; opens the
// tunnel's listener on the calling worker and accepts for the rest of the process on every worker, each
// client on the worker that accepted it or, when that one holds clearly more clients, on the least loaded
// one (tunnel/worker_balance.h). Returns only when the listener could not be opened.
asio::awaitable<void> initTunnel(std::unique_ptr<Tunnel> tunnel, Workers& workers);

// One listener per acceptor of a tunnel's listening socket (acceptorPerWorker), all with `settings`.
std::vector<std::shared_ptr<Listener>> listenersOf(std::vector<Tcp::acceptor> acceptors,
                                                   const std::shared_ptr<const RunningTunnel>& settings);

// Accepts on `listener` until it is closed, each client with the listener's settings of that moment, on the
// listener's worker unless it is handed to a less loaded one. One listener of each socket reports its failed accepts.
void startAccepting(std::shared_ptr<Listener> listener, bool reportsFailures);

// Dials the backend for one client accepted by a listener of listenTcp, whose socket options it inherits (and
// does a TLS listener's handshake), then leaves the relay to a task of its own that runs until both are
// done; when the backend cannot be reached or the handshake fails or outlasts "handshake-timeout", the
// client is closed by the time it returns. `slot` (the client's place under the tunnel's cap) and `share` (its
// count on its worker) are held until then, or until the relay ends.
asio::awaitable<void> handleConn(Tcp::socket client, std::shared_ptr<const RunningTunnel> tunnel,
                                 ConnectionSlot slot = {}, WorkerShare share = {});

// Runs the tunnels of `config` on one worker thread per core; SIGHUP reloads the configuration. Ends the
// process after SIGINT, SIGTERM or SIGQUIT with "\n" on standard output and status 0 (see signal_loop.h).
[[noreturn]] void runDaemon();

}  // namespace ferrygate
