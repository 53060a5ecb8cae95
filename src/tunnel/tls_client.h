// tunnel/tls_client.h — the backend side of a TLS tunnel: the start-time check of the connect side's custom
// text, the client context each tunnel builds once, and the verified TLS handshake of every backend connection.
#pragma once
#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "config/model.h"

namespace ferrygate {

using TLSStream = asio::ssl::stream<asio::ip::tcp::socket>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;  // none: no limit of our own

// Ends the process with status 2 when the connect-side custom text of a tunnel that dials with TLS is invalid.
void checkConnectSettings(const Tunnel& tunnel);

// A warning that building the client context produced. It is repeated for every accepted client, so what
// the console shows does not depend on the context being built only once per tunnel.
struct BuildWarning {
  std::string format;
  FormatArgs args;
  MaybeError error;  // appended through CheckError when set; OutputError alone otherwise

  void report() const;
};

// One client certificate chain with its key, offered when the backend asks for a certificate.
struct ClientCert {
  std::shared_ptr<X509> leaf;
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<STACK_OF(X509)> chain;  // the certificates after the leaf
};

// Everything a backend handshake of one tunnel needs. The configuration never changes while the tunnels run,
// so one of these serves every client of the tunnel; it is read only once built and may be shared by threads.
struct BackendTLS {
  std::string serverName;        // ServerName, else Addr as written
  bool serverNameIsIP = false;   // an address literal: checked against IP SANs, never sent as SNI
  bool verify = true;            // false only for ServerVerify exactly "skip"
  std::vector<ClientCert> certs;
  std::vector<std::string> pins;  // DER of every PEM block of the CA texts, for ServerVerify "cert"
  MaybeError alpnError;           // an ALPN list that cannot be sent fails every handshake
  std::vector<BuildWarning> warnings;
  std::unique_ptr<asio::ssl::context> context;

  void reportWarnings() const;
};

// Builds the client context of a tunnel whose connect side uses TLS. The connect-side custom text must have
// passed checkConnectSettings. Fails only when OpenSSL cannot create a context.
Result<std::shared_ptr<const BackendTLS>> buildBackendTLS(const Tunnel& tunnel);

// Runs the client handshake on a connected socket within the deadline. On failure the socket is closed and the
// error carries the TLS layer's reason.
asio::awaitable<Result<std::unique_ptr<TLSStream>>> handshakeBackend(asio::ip::tcp::socket socket,
                                                                     const BackendTLS& tls, Deadline deadline);

}  // namespace ferrygate
