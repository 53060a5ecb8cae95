// tunnel/tls_server.h — the TLS side of a listening tunnel: its server settings, built once when the tunnel
// starts (certificates, client-certificate policy, CA pool, pinned-certificate check, custom settings), and
// the TLS connections and handshakes of its clients.
#pragma once
#include <memory>

#include "base/error.h"
#include "config/model.h"
#include "tunnel/tls_connection.h"

namespace ferrygate {

// One tunnel's server TLS settings: read only once built, used by the handshakes of all its clients.
class ServerTls;

// Builds the settings of a tunnel whose listen side has certificates; `tunnel` stays referenced by them for
// the life of the listener (the pinned-certificate check reads its CA texts). Certificates and CA files that
// fail to load are warned about and left out; no certificate left is the returned error, which keeps the
// listener from opening. An invalid custom text ends the process with status 2.
Result<std::shared_ptr<ServerTls>> buildServerTls(std::shared_ptr<const Tunnel> tunnel);

// The TLS connection of an accepted client (handshake not yet done), on the socket's executor.
TlsConnection makeServerStream(ServerTls& tls, Tcp::socket socket);

// The server handshake; no error when it completed.
asio::awaitable<asio::error_code> serverHandshake(TlsConnection& stream);

}  // namespace ferrygate
