// proxy/proxy_protocol.h — the PROXY protocol on a tunnel's connections: the header a balancer sends
// before a client's bytes ("accept-proxy"), and the header sent to the backend before anything else
// ("proxy-protocol": "v1" or "v2"), after the client's TLS handshake so a v2 header can tell its results.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/console.h"
#include "config/model.h"
#include "engine/service.h"
#include "net/net.h"
#include "net/plain_connection.h"
#include "tls/tls_client.h"
#include "tls/tls_connection.h"

namespace ferrygate {

// Who the client is for the rest of its connection.
struct ClientOrigin {
  // The source a balancer's header announced; none: the peer of the accepted socket (no header, a
  // health check's LOCAL header, or one without addresses).
  std::optional<Tcp::endpoint> announced;

  // The announced source, else the socket's peer.
  Tcp::endpoint address(Tcp::socket& socket) const;
};

// How long a client may take to send its header, in seconds: "handshake-timeout" when set, else 10.
int64_t proxyHeaderSeconds(const TCPListen& listen);

// Reads the client's PROXY header, exactly its bytes and none after it, within proxyHeaderSeconds. False for
// a header that is missing, malformed, truncated, oversized or late, or a connection that ended first: the
// caller closes the client without a report. A peer outside "accept-proxy-from" is refused before anything
// is read, counted and logged.
asio::awaitable<bool> readClientOrigin(Tcp::socket& client, const RunningTunnel& tunnel, ClientOrigin& origin);

// Whether the tunnel sends a header to its backend; the backend is then dialled as TCP alone, and a TLS
// backend's handshake follows the header.
inline bool sendsProxyHeader(const TCPConnect& connect) { return !connect.ProxyProtocol.empty(); }

// The header for the backend: the client's origin as source, the listener's local address as destination;
// for v2 behind a TLS listener (`clientTls` set, after its handshake) with ALPN, authority and SSL TLVs.
std::string backendProxyHeader(const RunningTunnel& tunnel, Tcp::socket& client, const ClientOrigin& origin,
                               SSL* clientTls);

inline SSL* tlsOf(PlainConnection&) { return nullptr; }
inline SSL* tlsOf(TlsConnection& stream) { return stream.ssl(); }

// Sends the header to a backend dialled as TCP, does a TLS backend's handshake (its own deadline of the
// connect timeout, counted from now), then hands both to `relay`. A failed handshake is reported as a
// failed dial; either failure closes both sides and is returned.
template <ByteStream Client, typename Relay>
asio::awaitable<MaybeError> relayAfterProxyHeader(Client client, PlainConnection backend, const RunningTunnel& tunnel,
                                                  const ClientOrigin& origin, Relay relay) {
  const std::string header = backendProxyHeader(tunnel, client.socket(), origin, tlsOf(client));
  const asio::error_code sent = co_await backend.writeAll(asio::buffer(header));
  MaybeError failed;
  if (sent) {
    failed = Error{sent.message()};
  } else if (!tunnel.clientTls) {
    relay(std::move(client), std::move(backend));
    co_return MaybeError();
  } else {
    const TCPConnect& connect = tunnel.record->Connect;
    Result<TlsConnection> tls = co_await backendHandshake(*tunnel.clientTls, std::move(backend.socket()), connect.Addr,
                                                          connect.Port, Deadline::afterSeconds(connect.Timeout));
    if (!warnIf(tls.err(), "Failed to dial to backend server: %s.", {tunnel.record->Name()})) {
      relay(std::move(client), std::move(tls.value()));
      co_return MaybeError();
    }
    failed = tls.err();
  }
  backend.close();
  co_await client.farewell();
  client.close();
  co_return failed;
}

}  // namespace ferrygate
