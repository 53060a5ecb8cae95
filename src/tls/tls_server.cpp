// SPDX-License-Identifier: BSD-2-Clause
#include "tls/tls_server.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/fixed_texts.h"
#include "base/options.h"
#include "base/text.h"
#include "config/ossl.h"
#include "config/words.h"
#include "net/current_worker.h"
#include "tls/access_check.h"
#include "tls/failure_reasons.h"
#include "tls/ocsp_staple.h"
#include "tls/pins.h"
#include "tls/session_store.h"
#include "tls/session_tickets.h"
#include "tls/tls_connection.h"
#include "tls/tls_settings.h"
#include "tls/worker_crypto.h"

namespace ferrygate {

namespace {}  // namespace

class ServerTls {
 public:
  std::vector<WorkerTls> workers;  // one per worker, the same settings in each
  bool verifyChain = false;        // "optional", "required"
  bool pinned = false;
  std::vector<std::string> pins;  // DER of every PEM block of the CA texts, for ClientVerify "cert"
  bool dynamicRecordSizing = true;
  std::vector<AccessRule> allow;  // "allow": judged once the chain is verified
  ServerNameCheck nameCheck;      // none: every server name is taken
};

namespace {

// For TLS 1.2 and below the key must also suit a suite both sides allow, or the handshake ends with
// "no shared cipher" although another entry would have served.
bool suiteFitsKey(SSL* ssl, EVP_PKEY* key) {
  if (SSL_version(ssl) >= TLS1_3_VERSION) return true;
  const int auth = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? NID_auth_rsa : NID_auth_ecdsa;
  STACK_OF(SSL_CIPHER)* offered = SSL_get_client_ciphers(ssl);
  STACK_OF(SSL_CIPHER)* ours = SSL_get_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(offered); i++) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(offered, i);
    if (SSL_CIPHER_get_auth_nid(cipher) != auth) continue;
    for (int j = 0; j < sk_SSL_CIPHER_num(ours); j++)
      if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(ours, j)) == SSL_CIPHER_get_id(cipher)) return true;
  }
  return false;
}

// Presents the first certificate that suits the client's server name, signature algorithms and suites,
// else the first one.
int chooseCertificate(SSL* ssl, void* arg) {
  const auto& certs = static_cast<const WorkerTls*>(arg)->certs;
  const char* serverName = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const OfferedCert* chosen = &certs.front();
  for (const auto& cert : certs) {
    if (serverName != nullptr && X509_check_host(cert.leaf.get(), serverName, 0, 0, nullptr) != 1) continue;
    if (!certFit(ssl, cert).keySuits) continue;
    if (!suiteFitsKey(ssl, cert.key.get())) continue;
    chosen = &cert;
    break;
  }
  ERR_clear_error();
  return SSL_use_cert_and_key(ssl, chosen->leaf.get(), chosen->key.get(), chosen->chain.get(), 1);
}

// The presented certificates that may match a pin: the leaf alone when no chain was verified (anyone can
// append a public certificate to the list), otherwise those that are part of the verified chain.
std::vector<X509*> pinCandidates(const ServerTls& tls, X509_STORE_CTX* store) {
  if (!tls.verifyChain) return {X509_STORE_CTX_get0_cert(store)};
  return verifiedPresented(store);
}

// Every client-certificate failure ends the handshake with a bad_certificate alert, a certificate that no
// "allow" rule admits too: OpenSSL picks the alert from the verification error, and no error maps to
// access_denied.
int verifyClient(X509_STORE_CTX* store, void* arg) {
  const auto& tls = *static_cast<const ServerTls*>(arg);
  const bool chainFailed = tls.verifyChain && X509_verify_cert(store) <= 0;
  if (chainFailed && X509_STORE_CTX_get_error(store) == X509_V_ERR_CERT_REVOKED) markRevoked(store);
  const bool pinFailed = !chainFailed && tls.pinned && !anyPinned(pinCandidates(tls, store), tls.pins);
  const bool refused = !chainFailed && !pinFailed && !certificateAllowed(X509_STORE_CTX_get0_cert(store), tls.allow);
  if (!chainFailed && !pinFailed && !refused) return 1;
  // Tells the failure's reason apart from a chain that failed.
  if (pinFailed) markPinMismatch(store);
  if (refused) markAllowRefused(store);
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Which client certificates the tunnel checks, decided once for all its workers' contexts.
void decideClientAuth(ServerTls& tls, ClientAuth policy) {
  tls.verifyChain = policy == ClientAuth::optional || policy == ClientAuth::required;
  if (policy == ClientAuth::none) tls.pinned = false;  // no certificate is asked for, so there is nothing to check
}

void setClientAuth(SSL_CTX* ctx, ServerTls& tls, ClientAuth policy) {
  if (policy == ClientAuth::none) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return;
  }
  int mode = SSL_VERIFY_PEER;
  // The verify callback never runs without a certificate, so the pin check has to demand one.
  if (policy == ClientAuth::any || policy == ClientAuth::required || tls.pinned)
    mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyClient, &tls);
}

// Any pool certificate is a trust anchor, intermediates included; the pool's subjects are the acceptable
// CA names sent to the client (the system's roots name none).
void setCaPool(SSL_CTX* ctx, const CaStore& ca) {
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set1_cert_store(ctx, ca.store.get());
  for (const X509Ref& cert : ca.certs) SSL_CTX_add_client_CA(ctx, cert.get());
  ERR_clear_error();
}

// What a session proved about its client holds only under the policy that checked it: the client-certificate
// policy, the CA texts behind it and the "allow" rules, so that a session never resumes where other rules
// hold, nor after a reload that changed them. Texts and lists are length-prefixed: no two policies read the
// same.
std::string clientPolicy(const TCPListen& listen) {
  std::string policy;
  const auto add = [&policy](const std::string& part) { policy += std::to_string(part.size()) + ":" + part; };
  add(std::to_string(static_cast<int>(clientAuthOf(listen.ClientAuth))));
  add(listen.ClientVerify);
  add(std::to_string(listen.CADatas ? listen.CADatas->size() : 0));
  if (listen.CADatas)
    for (const CertItem& ca : *listen.CADatas) add(ca.CertPem);
  add(std::to_string(listen.Allow ? listen.Allow->size() : 0));
  if (listen.Allow)
    for (const std::string& rule : *listen.Allow) add(rule);
  // A certificate revoked by a new CRL must not come back through its old session.
  if (listen.CrlDatas) {
    add(std::to_string(listen.CrlDatas->size()));
    for (const CertItem& crl : *listen.CrlDatas) add(crl.CertPem);
  }
  return policy;
}

// Sessions resume only on the tunnel that made them. Tunnels sharing a ticket-key file are one tunnel in
// this sense across processes and addresses, as long as their client policies agree.
Result<std::string> sessionContextOf(const Tunnel& tunnel) {
  static std::atomic<unsigned> serial{0};
  const std::string seed = tunnel.Listen.TicketKeysData.empty()
                               ? tunnel.Name() + "#" + std::to_string(serial.fetch_add(1))
                               : "shared tickets|" + clientPolicy(tunnel.Listen);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(seed.data(), seed.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return opensslError("set the session id context");
  return std::string(reinterpret_cast<const char*>(digest), std::min(length, unsigned{SSL_MAX_SID_CTX_LENGTH}));
}

// The random ticket keys OpenSSL gave the first worker's context, so that a ticket sealed by one worker
// opens on every other.
MaybeError shareTicketKeys(SSL_CTX* ctx, SSL_CTX* first) {
  unsigned char keys[80];  // name, HMAC key and AES key, as OpenSSL hands them out
  const bool copied = SSL_CTX_ctrl(first, SSL_CTRL_GET_TLSEXT_TICKET_KEYS, sizeof keys, keys) == 1 &&
                      SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TLSEXT_TICKET_KEYS, sizeof keys, keys) == 1;
  OPENSSL_cleanse(keys, sizeof keys);
  if (!copied) return opensslError("share the session ticket keys");
  return std::nullopt;
}

// How a listener resumes sessions, the same in all its workers' contexts.
struct Resumption {
  std::string sessionContext;
  std::shared_ptr<SessionStore> store;  // TLS 1.2 sessions by id; none when the listener resumes nothing
};

MaybeError setResumption(SSL_CTX* ctx, const Resumption& resumption, const Tunnel& tunnel, size_t index,
                         SSL_CTX* first) {
  const std::string& id = resumption.sessionContext;
  if (SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(id.data()),
                                     static_cast<unsigned>(id.size())) != 1)
    return opensslError("set the session id context");
  if (!resumption.store) return std::nullopt;
  if (auto error = SessionStore::serve(ctx, resumption.store, index)) return error;
  if (!tunnel.Listen.TicketKeysData.empty()) return useTicketKeys(ctx, tunnel.Listen.TicketKeysData);
  if (first != nullptr) return shareTicketKeys(ctx, first);
  return std::nullopt;
}

// One worker's context: every setting of the tunnel, and copies of its certificates, in the worker's own
// library context. `first` is the first worker's context, whose ticket keys it shares.
Result<WorkerTls> buildWorkerTls(ServerTls& tls, const ServerMaterial& material, const Tunnel& tunnel,
                                 const CustomSettings& custom, const Resumption& resumption, size_t index,
                                 SSL_CTX* first) {
  Result<WorkerTls> made = makeWorkerTls(index, TLS_server_method(), material.certs, "tls: create server context");
  if (!made) return made.error();
  WorkerTls& worker = made.value();
  SSL_CTX* ctx = worker.context.get();
  setClientAuth(ctx, tls, clientAuthOf(tunnel.Listen.ClientAuth));
  setCaPool(ctx, *material.ca);
  if (auto error = applyTlsSettings(ctx, custom, TlsSide::listen)) return *error;
  if (auto error = setResumption(ctx, resumption, tunnel, index, first)) return *error;

  // One certificate is the choice for every client: set once, it spares each handshake the checks.
  if (worker.certs.size() == 1) {
    const OfferedCert& only = worker.certs.front();
    if (SSL_CTX_use_cert_and_key(ctx, only.leaf.get(), only.key.get(), only.chain.get(), 1) != 1)
      return opensslError("use the server certificate");
  }
  return made;
}

}  // namespace

Result<ServerMaterial> loadServerMaterial(const TCPListen& listen) {
  ServerMaterial material;
  if (listen.Certs) {
    for (const auto& entry : *listen.Certs) {
      Result<OfferedCert> cert = loadOfferedCert(entry);
      if (!warnIf(cert.err(), "Failed to load server certificate: %s.", {entry.CertFile}))
        material.certs.push_back(std::move(cert.value()));
    }
  }
  if (listen.CADatas && !listen.CADatas->empty()) {
    Result<CaStore> ca = buildCaStore(listen.CADatas);
    if (!ca) return ca.error();
    for (const std::string& file : ca.value().emptyFiles) warn(texts::kCaFileFailed, {file});
    material.ca = std::move(ca.value());
  }
  return material;
}

Result<std::shared_ptr<ServerTls>> buildServerTls(const Tunnel& tunnel, ServerMaterial material,
                                                  const CustomSettings& custom, size_t workers) {
  const TCPListen& listen = tunnel.Listen;
  auto tls = std::make_shared<ServerTls>();
  Result<std::vector<AccessRule>> allow = parseAccessRules(listen.Allow, "allow");
  if (!allow) return allow.error();
  tls->allow = std::move(allow.value());
  tls->pinned = clientVerifyOf(listen.ClientVerify) == ClientVerify::pins;
  if (tls->pinned) tls->pins = pinnedDer(listen.CADatas);
  decideClientAuth(*tls, clientAuthOf(listen.ClientAuth));
  tls->dynamicRecordSizing = !custom.dynamicRecordSizingDisabled;

  Result<std::string> sessionContext = sessionContextOf(tunnel);
  if (!sessionContext) return sessionContext.error();
  Resumption resumption{std::move(sessionContext.value()), nullptr};
  const size_t contexts = std::max<size_t>(workers, 1);
  if (!material.ca) {
    Result<X509StoreRef> roots = systemRoots();
    if (!roots) return roots.error();
    material.ca = CaStore{std::move(roots.value()), {}, {}};
  }
  if (auto error = addRevocationLists(material.ca->store.get(), listen.CrlDatas)) return *error;
  if (!custom.sessionTicketsDisabled) resumption.store = std::make_shared<SessionStore>(contexts);

  for (size_t index = 0; index < contexts; ++index) {
    SSL_CTX* first = tls->workers.empty() ? nullptr : tls->workers.front().context.get();
    Result<WorkerTls> worker = buildWorkerTls(*tls, material, tunnel, custom, resumption, index, first);
    if (!worker) return worker.error();
    tls->workers.push_back(std::move(worker.value()));
  }
  // OpenSSL would take a server context without certificates and fail every handshake instead.
  if (material.certs.empty()) return Error{"tls: no server certificate could be loaded"};
  if (material.certs.size() > 1)
    for (WorkerTls& worker : tls->workers) SSL_CTX_set_cert_cb(worker.context.get(), chooseCertificate, &worker);
  if (anyStaple(material.certs))
    for (WorkerTls& worker : tls->workers) serveStaples(worker.context.get(), worker.certs);
  return tls;
}

TlsConnection makeServerStream(ServerTls& tls, Tcp::socket socket) {
  TlsConnection stream(std::move(socket), currentWorkerContext(tls.workers, currentWorker), TlsRole::server);
  stream.setDynamicRecordSizing(tls.dynamicRecordSizing);
  return stream;
}

asio::awaitable<asio::error_code> serverHandshake(TlsConnection& stream) { return stream.handshake(); }

namespace {

int checkServerName(SSL* ssl, int* alert, void* arg) {
  const auto& tls = *static_cast<const ServerTls*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (tls.nameCheck(name != nullptr ? std::string_view(name) : std::string_view())) return SSL_TLSEXT_ERR_OK;
  *alert = SSL_AD_UNRECOGNIZED_NAME;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

void refuseUnknownNames(ServerTls& tls, ServerNameCheck takes) {
  tls.nameCheck = std::move(takes);
  for (WorkerTls& worker : tls.workers) {
    // SSL_CTX_set_tlsext_servername_callback and _arg, without the macros' C casts
    SSL_CTX_callback_ctrl(worker.context.get(), SSL_CTRL_SET_TLSEXT_SERVERNAME_CB,
                          reinterpret_cast<void (*)()>(checkServerName));
    SSL_CTX_ctrl(worker.context.get(), SSL_CTRL_SET_TLSEXT_SERVERNAME_ARG, 0, &tls);
  }
}

bool checksClientCertificates(const ServerTls& tls) { return tls.verifyChain || tls.pinned; }

}  // namespace ferrygate
