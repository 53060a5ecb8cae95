// tunnel/service.h — runs every configured tunnel until a termination signal ends the process: one task per
// tunnel (listener and accept loop) and one per accepted client (backend connection and relay).
#pragma once
#include <atomic>
#include <memory>

#include "config/model.h"
#include "tunnel/byte_stream.h"
#include "tunnel/workers.h"

namespace ferrygate {

class ServerTls;
class ClientTls;

// Tunnels whose listener has not failed. The tunnel that brings it to zero ends the process.
inline std::atomic<int> activeTunnels{0};

// One started tunnel as its connections see it: its own copy of the record and the TLS settings built
// once at its start (none for a plain side).
struct RunningTunnel {
  std::shared_ptr<const Tunnel> record;
  std::shared_ptr<ServerTls> serverTls;
  std::shared_ptr<ClientTls> clientTls;
};

// Builds the tunnel's TLS settings, then wipes the key texts and pass phrases of its record; opens the
// tunnel's listener on the calling worker and accepts for the rest of the process on every worker, each
// client on the worker that accepted it. Returns only when the listener could not be opened.
asio::awaitable<void> initTunnel(std::unique_ptr<Tunnel> tunnel, Workers& workers);

// Dials the backend for one client accepted by a listener of listenTcp, whose socket options it inherits (and
// does a TLS listener's handshake), then leaves the relay to a task of its own that runs until both are
// done; when the backend cannot be reached or the handshake fails, the client is closed by the time it
// returns.
asio::awaitable<void> handleConn(Tcp::socket client, std::shared_ptr<const RunningTunnel> tunnel);

// Runs the tunnels of `config` on one worker thread per core; ends the process after the first
// SIGINT, SIGTERM or SIGQUIT with "\n" on standard output and status 0.
[[noreturn]] void runDaemon();

}  // namespace ferrygate
