#include "tunnel/tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/console.h"
#include "base/options.h"
#include "tunnel/custom.h"

namespace ferrygate {

namespace {

using asio::ip::tcp;

bool isIPLiteral(const std::string& name) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

std::string der(X509* cert) {
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(cert, &bytes);
  if (length <= 0) return {};
  std::string result(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
  OPENSSL_free(bytes);
  return result;
}

// The decoded bytes of every PEM block of `pem`, whatever the block's type.
void appendPemBlocks(const std::string& pem, std::vector<std::string>& out) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  while (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
    out.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the loop ends on "no start line"
}

// Adds the certificates of a CA text to the store; only headerless CERTIFICATE blocks that parse whole count.
int addCertificates(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  int added = 0;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  while (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, length);
      if (cert != nullptr && p == data + length && X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return added;
}

// Loads one client certificate chain and its unencrypted key.
Result<ClientCert> loadClientCert(const CertKeyPair& pair) {
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(pair.CertPem.data(), static_cast<int>(pair.CertPem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(pair.KeyPem.data(), static_cast<int>(pair.KeyPem.size())), BIO_free);
  ClientCert cert;
  cert.leaf.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr), X509_free);
  cert.chain.reset(sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  while (X509* next = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) sk_X509_push(cert.chain.get(), next);
  cert.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>("")), EVP_PKEY_free);
  ERR_clear_error();
  if (!cert.leaf || !cert.key) return Error{"tls: failed to find certificate or private key"};
  return cert;
}

// The index of the per-connection flag that records a failed pinned-certificate check.
int pinFailureIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool inChain(STACK_OF(X509) * chain, X509* cert) {
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    if (X509_cmp(sk_X509_value(chain, i), cert) == 0) return true;
  }
  return false;
}

// Standard verification first; then a presented certificate that is part of the chain verification built must
// be one of the pins. A certificate the backend merely appended is not in that chain and never counts.
int verifyWithPins(X509_STORE_CTX* store, void* arg) {
  const auto& tls = *static_cast<const BackendTLS*>(arg);
  if (X509_verify_cert(store) <= 0) return 0;
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
  STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(store);
  for (int i = 0; i < sk_X509_num(presented); ++i) {
    X509* cert = sk_X509_value(presented, i);
    if (!inChain(verified, cert)) continue;
    if (std::find(tls.pins.begin(), tls.pins.end(), der(cert)) != tls.pins.end()) return 1;
  }
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (auto* failed = static_cast<bool*>(SSL_get_ex_data(ssl, pinFailureIndex()))) *failed = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Sends the first client certificate that fits the backend's request: its key suits the signature algorithms
// and its issuer (or an issuer in its chain) is among the CA names, if any were named. None fits: none is sent.
int chooseClientCert(SSL* ssl, void* arg) {
  const auto& tls = *static_cast<const BackendTLS*>(arg);
  for (const ClientCert& cert : tls.certs) {
    const int flags = SSL_check_chain(ssl, cert.leaf.get(), cert.key.get(), cert.chain.get());
    if ((flags & CERT_PKEY_VALID) && (flags & CERT_PKEY_ISSUER_NAME)) {
      return SSL_use_cert_and_key(ssl, cert.leaf.get(), cert.key.get(), cert.chain.get(), 1) == 1 ? 1 : 0;
    }
  }
  ERR_clear_error();
  return 1;
}

// The ALPN wire list; empty names and names over 255 bytes cannot be encoded.
Result<std::string> alpnWire(const std::vector<std::string>& names) {
  std::string wire;
  for (const std::string& name : names) {
    if (name.empty() || name.size() > 255) return Error{Format("tls: invalid ALPN protocol name %q", {name})};
    wire += static_cast<char>(name.size());
    wire += name;
  }
  return wire;
}

MaybeError applyClientCustom(SSL_CTX* ctx, const CustomSettings& custom, BackendTLS& tls) {
  SSL_CTX_set_min_proto_version(ctx, custom.minVersion != 0 ? custom.minVersion : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, custom.maxVersion != 0 ? custom.maxVersion : TLS1_3_VERSION);
  if (custom.nextProtos) {
    auto wire = alpnWire(*custom.nextProtos);
    if (!wire) {
      tls.alpnError = wire.error();
    } else if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.value().data()),
                                       static_cast<unsigned>(wire.value().size())) != 0) {
      tls.alpnError = Error{"tls: cannot set the ALPN protocol list"};
    }
  }
  return std::nullopt;
}

std::string opensslReason(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown TLS error";
}

std::string handshakeError(const asio::error_code& ec, SSL* ssl, bool pinFailed) {
  if (pinFailed) return "Failed to verify server certificate";
  if (ec.category() == asio::error::get_ssl_category()) {
    std::string text = "tls: " + opensslReason(static_cast<unsigned long>(ec.value()));
    const long result = SSL_get_verify_result(ssl);
    if (ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
        result != X509_V_OK) {
      text += ": " + std::string(X509_verify_cert_error_string(result));
    }
    return text;
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "tls: the backend closed the connection during the handshake";
  }
  return "tls: " + ec.message();
}

}  // namespace

void checkConnectSettings(const Tunnel& tunnel) {
  CustomSettings scratch;
  CheckError(applyCustom(tunnel.Connect.Custom, scratch), true, 2, mono, "Tunnel %s connect settings is invalid.",
             {tunnel.Name()});
}

void BuildWarning::report() const {
  if (error) {
    CheckError(error, false, kWarning, mono, format, args);
  } else {
    OutputError(false, kWarning, mono, format, args);
  }
}

void BackendTLS::reportWarnings() const {
  for (const BuildWarning& warning : warnings) warning.report();
}

Result<std::shared_ptr<const BackendTLS>> buildBackendTLS(const Tunnel& tunnel) {
  const TCPConnect& connect = tunnel.Connect;
  auto tls = std::make_shared<BackendTLS>();
  tls->serverName = !connect.ServerName.empty() ? connect.ServerName : connect.Addr;
  tls->serverNameIsIP = isIPLiteral(tls->serverName);
  tls->verify = connect.ServerVerify != "skip";

  if (connect.Certs) {
    for (size_t i = 0; i < connect.Certs->size(); ++i) {
      auto cert = loadClientCert((*connect.Certs)[i]);
      if (cert) {
        tls->certs.push_back(std::move(cert.value()));
      } else {
        tls->warnings.push_back({"Failed to load client certificate and private key: %s - %d.",
                                 {tunnel.Name(), static_cast<int64_t>(i)}, cert.error()});
      }
    }
  }

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    const std::string reason = opensslReason(ERR_get_error());
    ERR_clear_error();
    return Error{"tls: cannot create a client context: " + reason};
  }
  tls->context = std::make_unique<asio::ssl::context>(ctx);  // owns ctx from here on

  // Every backend handshake is a full one: no session cache, no ticket offered, no session set.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_cert_cb(ctx, chooseClientCert, tls.get());

  if (tls->verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);  // any pool certificate is an anchor
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (connect.CACerts && !connect.CACerts->empty()) {
      X509_STORE* store = X509_STORE_new();
      for (const CertItem& item : connect.CADatas.value_or(std::vector<CertItem>{})) {
        if (addCertificates(store, item.CertPem) == 0) {
          tls->warnings.push_back({"Falied to load CA certificate file: %s.", {item.CertFile}, std::nullopt});
        }
      }
      SSL_CTX_set_cert_store(ctx, store);
    } else {
      SSL_CTX_set_default_verify_paths(ctx);
      ERR_clear_error();
    }
    if (connect.ServerVerify == "cert") {
      for (const CertItem& item : connect.CADatas.value_or(std::vector<CertItem>{})) {
        appendPemBlocks(item.CertPem, tls->pins);
      }
      SSL_CTX_set_cert_verify_callback(ctx, verifyWithPins, tls.get());
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }

  CustomSettings custom;
  applyCustom(connect.Custom, custom);  // checkConnectSettings accepted this text at tunnel start
  if (auto error = applyClientCustom(ctx, custom, *tls)) return *error;
  return std::shared_ptr<const BackendTLS>(std::move(tls));
}

asio::awaitable<Result<std::unique_ptr<TLSStream>>> handshakeBackend(tcp::socket socket, const BackendTLS& tls,
                                                                     Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
  if (tls.alpnError) {
    socket.close();
    co_return *tls.alpnError;
  }
  if (tls.verify && tls.serverName.empty()) {
    socket.close();
    co_return Error{"tls: no server name to check the backend's certificate against"};
  }
  auto stream = std::make_unique<TLSStream>(std::move(socket), *tls.context);
  SSL* ssl = stream->native_handle();
  if (!tls.serverNameIsIP) {
    // SSL_set_tlsext_host_name, without the macro's C cast
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(tls.serverName.c_str()));
  }
  if (tls.verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (tls.serverNameIsIP) {
      X509_VERIFY_PARAM_set1_ip_asc(param, tls.serverName.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, tls.serverName.c_str(), tls.serverName.size());
    }
  }
  bool pinFailed = false;
  SSL_set_ex_data(ssl, pinFailureIndex(), &pinFailed);

  asio::error_code ec;
  if (deadline) {
    asio::steady_timer timer(stream->get_executor(), *deadline);
    auto outcome = co_await (stream->async_handshake(asio::ssl::stream_base::client, tuple) ||
                             timer.async_wait(tuple));
    if (outcome.index() == 0) {
      ec = std::get<0>(std::get<0>(outcome));
    } else {
      ec = asio::error::timed_out;
    }
  } else {
    std::tie(ec) = co_await stream->async_handshake(asio::ssl::stream_base::client, tuple);
  }
  SSL_set_ex_data(ssl, pinFailureIndex(), nullptr);
  if (ec) {
    Error error{ec == asio::error::timed_out ? "tls: handshake timed out" : handshakeError(ec, ssl, pinFailed)};
    ERR_clear_error();
    asio::error_code ignored;
    stream->next_layer().close(ignored);
    co_return error;
  }
  co_return std::move(stream);
}

}  // namespace ferrygate
