// SPDX-License-Identifier: BSD-2-Clause
// tls/tls_server.h — the TLS side of a listening tunnel: its certificates and CA store, its server
// settings, built once when the tunnel starts (client-certificate policy, CA pool, pins, custom settings), and
// the TLS connections and handshakes of its clients.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "config/custom.h"
#include "config/model.h"
#include "tls/tls_connection.h"
#include "tls/tls_material.h"

namespace ferrygate {

// One tunnel's server TLS settings: read only once built, used by the handshakes of all its clients.
class ServerTls;

// What a listen side offers and trusts.
struct ServerMaterial {
  std::vector<OfferedCert> certs;  // the entries that loaded, in order
  std::optional<CaStore> ca;       // none without CA texts: client chains then meet the system's roots
};

// Loads the certificates and CA texts of a listen side. An entry that fails to load is warned about and left
// out; the error is OpenSSL's own (no CA store could be made).
Result<ServerMaterial> loadServerMaterial(const TCPListen& listen);

// Builds the settings of a tunnel whose listen side has certificates from its loaded material and its parsed
// custom text, with a context of their own for each of `workers`. No certificate left is the returned error,
// which keeps the listener from opening.
Result<std::shared_ptr<ServerTls>> buildServerTls(const Tunnel& tunnel, ServerMaterial material,
                                                  const CustomSettings& custom, size_t workers);

// The TLS connection of an accepted client (handshake not yet done), made with the context of the worker
// that runs it.
TlsConnection makeServerStream(ServerTls& tls, Tcp::socket socket);

// The server handshake; no error when it completed.
asio::awaitable<asio::error_code> serverHandshake(TlsConnection& stream);

// Ends, with the unrecognized_name alert, the handshake of a client whose server name (empty without one)
// `takes` refuses. Set once, before the tunnel's first client; `takes` is called on the handshake's worker.
using ServerNameCheck = std::function<bool(std::string_view serverName)>;
void refuseUnknownNames(ServerTls& tls, ServerNameCheck takes);

// Whether a client certificate that got through the handshake was checked (its chain, or a pin).
bool checksClientCertificates(const ServerTls& tls);

}  // namespace ferrygate
