// tunnel/tls_client.h — the TLS side of a dialling tunnel: the start-time check of its settings and the TLS
// connections to its backend.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "config/model.h"
#include "tunnel/net.h"
#include "tunnel/tls_stream.h"

namespace ferrygate {

// What every backend connection of one tunnel needs, prepared once when the tunnel starts.
class ClientTls;

// The start-time check of a tunnel whose connect side uses TLS: an invalid custom text ends the process.
std::shared_ptr<ClientTls> prepareClientTls(std::shared_ptr<const Tunnel> tunnel);

// A TLS connection to host:port whose handshake has completed: TCP dial and handshake within one deadline.
asio::awaitable<Result<TlsStream>> dialTls(ClientTls& tls, std::string_view host, int64_t port, Deadline deadline);

}  // namespace ferrygate
