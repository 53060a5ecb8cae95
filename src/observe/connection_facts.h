// SPDX-License-Identifier: BSD-2-Clause
// observe/connection_facts.h — what the connection log tells of one client connection, gathered as the
// connection goes: addresses, the TLS parameters of the listen side, bytes relayed, how it ended. Only
// connections that may be logged have one; addresses stay endpoints until a line is written.
#pragma once
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/model.h"
#include "hooks/connection_hooks.h"
#include "net/byte_stream.h"
#include "tls/failure_reasons.h"

namespace ferrygate {

// Drain: the relay was still open when the process ended, after its drain or without one.
enum class ConnectionEnd {
  clean,
  reset,
  timeout,
  handshakeFailed,
  dialFailed,
  proxyRefused,
  routeRefused,
  clientRefused,
  drain
};

struct ConnectionFacts {
  std::shared_ptr<const Tunnel> tunnel;
  std::optional<Tcp::endpoint> client;
  std::optional<Tcp::endpoint> backend;  // none until dialled: the configured address is written then
  std::string tls, cipher, sni, alpn, clientSubject;
  uint64_t bytesIn = 0;   // relayed from the client to the backend
  uint64_t bytesOut = 0;  // relayed from the backend to the client
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ConnectionEnd end = ConnectionEnd::clean;
  HandshakeFailure handshakeFailure = HandshakeFailure::other;
  DialFailure dialFailure = DialFailure::other;
  // A tunnel with routes: the chosen route's label and backend address.
  std::string route, routeBackend;
  RouteRefusal routeRefusal = RouteRefusal::noRoute;
  ClientRefusal refusal = ClientRefusal::sourceDenied;

  // The protocol version and suite (once negotiated), the server name, the protocol ALPN chose and the
  // client certificate's subject (RFC 2253) of the listen side's connection.
  void noteTls(const SSL* ssl);
  void handshakeFailed(HandshakeFailure reason);
  void dialFailed(DialFailure reason);
  void routeRefused(RouteRefusal reason);
  // "clean", "reset", "timeout", "handshake_failed:<reason>", "dial_failed:<reason>", "proxy_refused",
  // "route_refused:<reason>", "client_refused:<reason>" or "drain".
  std::string endText() const;
};

}  // namespace ferrygate
