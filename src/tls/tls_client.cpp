// SPDX-License-Identifier: BSD-2-Clause
#include "tls/tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "base/c_names.h"
#include "base/console.h"
#include "base/fixed_texts.h"
#include "base/text.h"
#include "config/ossl.h"
#include "config/words.h"
#include "net/current_worker.h"
#include "tls/access_check.h"
#include "tls/failure_reasons.h"
#include "tls/pins.h"
#include "tls/tls_settings.h"

namespace ferrygate {

namespace {

bool isIPLiteral(const std::string& name) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Standard verification first; then, for "cert", a presented certificate that is part of the chain
// verification built must be one of the pins (one the backend merely appended is not in that chain and never
// counts); then the leaf must pass the "server-allow" rules. A refusal of ours is marked on the connection.
int verifyBackend(X509_STORE_CTX* store, void* arg) {
  const auto& tls = *static_cast<const ClientTls*>(arg);
  if (X509_verify_cert(store) <= 0) return 0;
  if (tls.pinned && !anyPinned(verifiedPresented(store), tls.pins)) {
    markPinMismatch(store);
  } else if (!certificateAllowed(X509_STORE_CTX_get0_cert(store), tls.allow)) {
    markAllowRefused(store);
  } else {
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Sends the first client certificate that fits the backend's request: its key suits the signature algorithms
// and its issuer (or an issuer in its chain) is among the CA names, if any were named. None fits: none is sent.
int chooseClientCert(SSL* ssl, void* arg) {
  const auto& worker = *static_cast<const WorkerTls*>(arg);
  for (const OfferedCert& cert : worker.certs) {
    if (const CertFit fit = certFit(ssl, cert); fit.keySuits && fit.issuerNamed) {
      return SSL_use_cert_and_key(ssl, cert.leaf.get(), cert.key.get(), cert.chain.get(), 1) == 1 ? 1 : 0;
    }
  }
  ERR_clear_error();
  return 1;
}

std::string opensslReason(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown TLS error";
}

// The TLS layer's reason for a failed handshake, with the verification result when that was the cause.
std::string handshakeReason(const asio::error_code& ec, SSL* ssl) {
  if (pinMismatched(ssl)) return "Failed to verify server certificate";
  if (allowRefused(ssl)) return "the server certificate matches no \"server-allow\" rule";
  if (ec.category() == asio::error::get_ssl_category()) {
    const auto code = static_cast<unsigned long>(ec.value());
    std::string text = opensslReason(code);
    const long result = SSL_get_verify_result(ssl);
    if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED && result != X509_V_OK) {
      text += ": " + std::string(X509_verify_cert_error_string(result));
    }
    return text;
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "the backend closed the connection during the handshake";
  }
  return toLowerAscii(ec.message());
}

// The CA pool: every certificate of the CA texts, a warning for a text that holds none; else the system's
// roots. Read once, and shared by the workers' contexts.
X509StoreRef trustedRoots(const TCPConnect& connect, ClientTls& tls) {
  if (connect.CACerts && !connect.CACerts->empty()) {
    Result<CaStore> ca = buildCaStore(connect.CADatas);
    if (!ca) {
      tls.setupError = ca.error();
      return X509StoreRef();
    }
    for (const std::string& file : ca.value().emptyFiles)
      tls.warnings.push_back({std::string(texts::kCaFileFailed), {file}, std::nullopt});
    return std::move(ca.value().store);
  }
  Result<X509StoreRef> roots = systemRoots();
  ERR_clear_error();  // without them every backend's chain fails to verify, and says so
  return roots ? std::move(roots.value()) : X509StoreRef();
}

void setVerification(SSL_CTX* ctx, ClientTls& tls, const X509StoreRef& roots) {
  if (!tls.verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);  // any pool certificate is a trust anchor
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (roots) SSL_CTX_set1_cert_store(ctx, roots.get());
  if (tls.pinned || !tls.allow.empty()) SSL_CTX_set_cert_verify_callback(ctx, verifyBackend, &tls);
}

// One worker's context, in the worker's own library context, with copies of the loaded certificates.
Result<WorkerTls> buildWorkerClientTls(ClientTls& tls, const std::vector<OfferedCert>& certs, const X509StoreRef& roots,
                                       const CustomSettings& custom, size_t index) {
  Result<WorkerTls> worker = makeWorkerTls(index, TLS_client_method(), certs, "tls: create client context");
  if (!worker) return worker;
  SSL_CTX* ctx = worker.value().context.get();
  setVerification(ctx, tls, roots);
  if (MaybeError error = applyTlsSettings(ctx, custom, TlsSide::connect)) tls.setupError = error;
  return worker;
}

// The client contexts and everything around them, in the order a client's settings are built.
void buildClientTls(const Tunnel& tunnel, const CustomSettings& custom, ClientTls& tls, size_t workers) {
  const TCPConnect& connect = tunnel.Connect;
  tls.serverName = !connect.ServerName.empty() ? connect.ServerName : shownHost(connect);
  tls.serverNameIsIP = isIPLiteral(tls.serverName);
  const ServerVerify verify = serverVerifyOf(connect.ServerVerify);
  tls.verify = verify != ServerVerify::skip;
  Result<std::vector<AccessRule>> allow = parseAccessRules(connect.ServerAllow, "server-allow");
  if (allow) {
    tls.allow = std::move(allow.value());
  } else {
    tls.setupError = allow.error();
  }

  std::vector<OfferedCert> certs;
  if (connect.Certs) {
    for (size_t i = 0; i < connect.Certs->size(); ++i) {
      Result<OfferedCert> cert = loadOfferedCert((*connect.Certs)[i]);
      if (cert) {
        certs.push_back(std::move(cert.value()));
      } else {
        tls.warnings.push_back({"Failed to load client certificate and private key: %s - %d.",
                                {tunnel.Name(), static_cast<int64_t>(i)},
                                cert.error()});
      }
    }
  }

  X509StoreRef roots;
  if (tls.verify) {
    roots = trustedRoots(connect, tls);
    if (roots) {
      if (MaybeError error = addRevocationLists(roots.get(), connect.CrlDatas)) tls.setupError = error;
    }
    tls.pinned = verify == ServerVerify::pins;
    if (tls.pinned) tls.pins = pinnedDer(connect.CADatas);
  }
  for (size_t index = 0; index < std::max<size_t>(workers, 1); ++index) {
    Result<WorkerTls> worker = buildWorkerClientTls(tls, certs, roots, custom, index);
    if (!worker) {
      tls.setupError = worker.error();
      tls.workers.clear();
      ERR_clear_error();
      return;
    }
    tls.workers.push_back(std::move(worker.value()));
  }
  for (WorkerTls& worker : tls.workers) SSL_CTX_set_cert_cb(worker.context.get(), chooseClientCert, &worker);
  tls.dynamicRecordSizing = !custom.dynamicRecordSizingDisabled;
  if (custom.nextProtos) {
    if (Result<std::string> wire = alpnWire(*custom.nextProtos); !wire) tls.setupError = wire.error();
  }
}

// The client handshake on a connected socket, within the deadline.
// A handshake that runs out of time failed for that; any other failure is the TLS handshake's or the
// certificate's.
asio::awaitable<Result<TlsConnection, DialError>> handshakeTls(ClientTls& tls, Tcp::socket socket,
                                                               const std::string& address, Deadline deadline) {
  auto fail = [&](const std::string& reason, DialFailure kind = DialFailure::tls) {
    ERR_clear_error();
    asio::error_code ignored;
    socket.close(ignored);
    return DialError{Error{"dial tls " + address + ": " + reason}, kind};
  };
  if (tls.setupError) co_return fail(tls.setupError->text);
  if (tls.verify && tls.serverName.empty()) co_return fail("no server name to check the certificate against");
  // OpenSSL would send the name only up to the NUL byte, and not check the certificate against it at all.
  if (MaybeError nul = checkNoNul("server name", tls.serverName)) co_return fail(nul->text);

  TlsConnection stream(std::move(socket), currentWorkerContext(tls.workers, currentWorker), TlsRole::client);
  SSL* ssl = stream.ssl();
  if (!tls.serverNameIsIP) {
    // SSL_set_tlsext_host_name, without the macro's C cast
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(tls.serverName.c_str()));
  }
  if (tls.verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const int set = tls.serverNameIsIP
                        ? X509_VERIFY_PARAM_set1_ip_asc(param, tls.serverName.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, tls.serverName.c_str(), tls.serverName.size());
    if (set != 1) {
      socket = std::move(stream.socket());
      co_return fail("cannot check the certificate against the server name");
    }
  }
  auto done = co_await beforeDeadline(stream.handshake(), deadline);

  if (!done) {
    socket = std::move(stream.socket());
    co_return fail("i/o timeout", DialFailure::timeout);
  }
  if (const asio::error_code ec = *done; ec) {
    const std::string reason = handshakeReason(ec, ssl);
    socket = std::move(stream.socket());
    co_return fail(reason);
  }
  stream.setDynamicRecordSizing(tls.dynamicRecordSizing);
  co_return std::move(stream);
}

}  // namespace

void BuildWarning::report() const {
  if (error) {
    warnIf(error, format, args);
  } else {
    warn(format, args);
  }
}

void ClientTls::reportWarnings() const {
  for (const BuildWarning& warning : warnings) warning.report();
}

std::shared_ptr<ClientTls> prepareClientTls(const Tunnel& tunnel, const CustomSettings& custom, size_t workers) {
  auto tls = std::make_shared<ClientTls>();
  buildClientTls(tunnel, custom, *tls, workers);
  return tls;
}

asio::awaitable<Result<TlsConnection, DialError>> dialTls(ClientTls& tls, std::string_view host, int64_t port,
                                                          Deadline deadline) {
  tls.reportWarnings();
  DialResult socket = co_await dialTcp(host, port, deadline);
  if (!socket) co_return socket.error();
  co_return co_await handshakeTls(tls, std::move(socket.value()), addressText(host, port), deadline);
}

asio::awaitable<Result<TlsConnection, DialError>> backendHandshake(ClientTls& tls, Tcp::socket socket,
                                                                   std::string_view host, int64_t port,
                                                                   Deadline deadline) {
  co_return co_await handshakeTls(tls, std::move(socket), addressText(host, port), deadline);
}

}  // namespace ferrygate
