// SPDX-License-Identifier: BSD-2-Clause
// tls/tls_client.h — the TLS side of a dialling tunnel: the client context each tunnel builds once, and
// the verified TLS connections to its backend.
#pragma once
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "config/access_rules.h"
#include "config/custom.h"
#include "config/model.h"
#include "net/net.h"
#include "tls/tls_connection.h"
#include "tls/tls_material.h"
#include "tls/worker_crypto.h"

namespace ferrygate {

// A warning that building the client context produced. Every accepted client repeats it, so the console
// shows what building the settings anew for each client would show.
struct BuildWarning {
  std::string format;
  FormatArgs args;
  MaybeError error;  // appended through CheckError when set; OutputError alone otherwise

  void report() const;
};

// What every backend connection of one tunnel needs. The configuration never changes while tunnels run, so
// the result of building it is the same for every client: it is built once, when the tunnel starts, and only
// read afterwards (also by several worker threads at once).
class ClientTls {
 public:
  std::string serverName;         // ServerName, else Addr as written
  bool serverNameIsIP = false;    // an address literal: matched against IP SANs and never sent as SNI
  bool verify = true;             // false only for ServerVerify exactly "skip"
  bool pinned = false;            // ServerVerify "cert"
  std::vector<std::string> pins;  // DER of every PEM block of the CA texts, for ServerVerify "cert"
  std::vector<AccessRule> allow;  // "server-allow": judged once the chain and the name are verified
  MaybeError setupError;          // fails every dial: an ALPN list that cannot be sent, no context
  bool dynamicRecordSizing = true;
  std::vector<BuildWarning> warnings;
  std::vector<WorkerTls> workers;  // one per worker, the same settings in each

  void reportWarnings() const;
};

// The client contexts of a tunnel that dials with TLS, one for each of `workers`, with its parsed connect-side
// custom text (nothing is reported yet; what fails lands in `warnings` or `setupError`).
std::shared_ptr<ClientTls> prepareClientTls(const Tunnel& tunnel, const CustomSettings& custom, size_t workers);

// Repeats the building warnings, then dials host:port and runs the client handshake, both within the
// deadline. Handshake errors read "dial tls <address>: <reason>"; a failed handshake closes the TCP connection.
asio::awaitable<Result<TlsConnection, DialError>> dialTls(ClientTls& tls, std::string_view host, int64_t port,
                                                          Deadline deadline);

// The handshake part of dialTls, on a socket already connected to host:port (after the building warnings);
// the same errors, and the socket is closed when it fails.
asio::awaitable<Result<TlsConnection, DialError>> backendHandshake(ClientTls& tls, Tcp::socket socket,
                                                                   std::string_view host, int64_t port,
                                                                   Deadline deadline);

}  // namespace ferrygate
