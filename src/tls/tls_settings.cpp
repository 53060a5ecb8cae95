// SPDX-License-Identifier: BSD-2-Clause
#include "tls/tls_settings.h"

#include <openssl/err.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "config/ossl.h"

namespace ferrygate {
namespace {

// The failed step with OpenSSL's reason; the queue is left empty for the next operation.
Error sslError(const std::string& op) {
  Error error = opensslError(op);
  ERR_clear_error();
  return error;
}

using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);

// OpenSSL 3.0 refuses TLS 1.0 and 1.1 at level 2 only because their handshake signatures (MD5-SHA1, SHA-1)
// count as weak. Admit those below TLS 1.2 and leave every other decision to the library's own callback.
SecurityCallback libraryCallback() {
  static const SecurityCallback callback = [] {
    SSL_CTX* fresh = SSL_CTX_new(TLS_method());
    const SecurityCallback found = SSL_CTX_get_security_callback(fresh);
    SSL_CTX_free(fresh);
    return found;
  }();
  return callback;
}

int securityCallback(const SSL* s, const SSL_CTX* ctx, int op, int bits, int nid, void* other, void* ex) {
  const bool sigalgOp = op == SSL_SECOP_SIGALG_SUPPORTED || op == SSL_SECOP_SIGALG_SHARED ||
                        op == SSL_SECOP_SIGALG_CHECK || op == SSL_SECOP_SIGALG_MASK;
  if (sigalgOp && s != nullptr && SSL_version(s) < TLS1_2_VERSION) return 1;
  return libraryCallback()(s, ctx, op, bits, nid, other, ex);
}

// Without curve preferences, the four groups they can name. OpenSSL's own default adds X448 and the FFDHE
// groups up to ffdhe8192, whose key share costs a listener about 115 ms of CPU against 1-1.7 ms for X25519
// or P-256: one replayed share would buy a client seventy times its own work.
constexpr const char* kDefaultGroups = "X25519:P-256:P-384:P-521";

// Without cipher suites, OpenSSL's default TLS 1.0-1.2 list narrowed to ECDHE key exchange: no static RSA
// (no forward secrecy), no finite-field DHE (the groups above have none), no PSK or SRP (never configured).
const std::string& defaultSuites() {
  static const std::string suites = std::string(OSSL_default_cipher_list()) + ":!kRSA:!kDHE:!PSK:!SRP";
  return suites;
}

int groupNid(uint16_t id) {
  constexpr std::pair<uint16_t, int> kGroups[] = {
      {23, NID_X9_62_prime256v1}, {24, NID_secp384r1}, {25, NID_secp521r1}, {29, NID_X25519}};
  for (const auto& [iana, nid] : kGroups)
    if (iana == id) return nid;
  return NID_undef;
}

// A list of the listener's own, owned by its context: one ex-data slot per kind of list.
template <typename List>
void freeOwned(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<List*>(ptr);
}

template <typename List>
int ownedIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeOwned<List>);
  return index;
}

template <typename List>
const List* ownedList(const SSL* ssl) {
  return static_cast<const List*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ownedIndex<List>()));
}

template <typename List>
MaybeError setOwnedList(SSL_CTX* ctx, std::unique_ptr<List> list, const std::string& op) {
  delete static_cast<List*>(SSL_CTX_get_ex_data(ctx, ownedIndex<List>()));
  if (SSL_CTX_set_ex_data(ctx, ownedIndex<List>(), list.get()) != 1) return sslError(op);
  list.release();
  return std::nullopt;
}

using AlpnNames = std::vector<std::string>;
// The listener's curve preferences as OpenSSL group NIDs, without repeats.
using GroupNids = std::vector<int>;

int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  const AlpnNames* own = ownedList<AlpnNames>(ssl);
  if (own == nullptr) return SSL_TLSEXT_ERR_NOACK;
  for (const auto& name : *own) {
    for (unsigned int at = 0; at < inlen;) {
      const unsigned int len = in[at];
      if (at + 1 + len > inlen) break;
      if (len == name.size() && std::equal(name.begin(), name.end(), in + at + 1)) {
        *out = in + at + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

MaybeError setVersions(SSL_CTX* ctx, const CustomSettings& settings, TlsSide side) {
  const int min =
      settings.minVersion != 0 ? settings.minVersion : (side == TlsSide::listen ? TLS1_VERSION : TLS1_2_VERSION);
  const int max = settings.maxVersion != 0 ? settings.maxVersion : TLS1_3_VERSION;
  SSL_CTX_clear_options(ctx, SSL_OP_NO_SSL_MASK);
  if (SSL_CTX_set_min_proto_version(ctx, min) != 1) return sslError("set minimum TLS version");
  if (SSL_CTX_set_max_proto_version(ctx, max) != 1) return sslError("set maximum TLS version");
  SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_security_callback(ctx, securityCallback);
  return std::nullopt;
}

MaybeError setSuites(SSL_CTX* ctx, const CustomSettings& settings) {
  if (SSL_CTX_set_ciphersuites(ctx, OSSL_default_ciphersuites()) != 1) return sslError("set TLS 1.3 suites");
  if (!settings.cipherSuites) {
    if (SSL_CTX_set_cipher_list(ctx, defaultSuites().c_str()) != 1) return sslError("set cipher suites");
    return std::nullopt;
  }
  SSL* probe = SSL_new(ctx);  // SSL_CIPHER_find needs a connection object
  if (probe == nullptr) return sslError("set cipher suites");
  std::string names;
  for (uint16_t id : *settings.cipherSuites) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff)};
    // RC4 and 3DES suites are not built into this OpenSSL: valid names, never offered.
    if (const SSL_CIPHER* cipher = SSL_CIPHER_find(probe, bytes))
      names += (names.empty() ? "" : ":") + std::string(SSL_CIPHER_get_name(cipher));
  }
  SSL_free(probe);
  if (names.empty()) {
    // No usable suite below TLS 1.3: those versions are off, TLS 1.3 keeps working.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2);
    return std::nullopt;
  }
  if (SSL_CTX_set_cipher_list(ctx, names.c_str()) != 1) return sslError("set cipher suites");
  return std::nullopt;
}

// OpenSSL's listener takes the first group of the client's list that it supports (TLS 1.2), or a group
// the client sent a key share for (TLS 1.3). To follow our own order instead, without server preference for
// the suites, the connection's groups are narrowed to our first one the client supports: TLS 1.2 then uses
// it, and TLS 1.3 asks for its key share by a HelloRetryRequest when the client sent none. A client
// supporting none of ours keeps the whole list, and the handshake fails as it would.
int narrowGroups(SSL* ssl, int*, void*) {
  const GroupNids* own = ownedList<GroupNids>(ssl);
  const unsigned char* ext = nullptr;
  size_t length = 0;
  if (own == nullptr || SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &ext, &length) != 1 || length < 2)
    return SSL_CLIENT_HELLO_SUCCESS;
  // The extension holds a two-byte length and then two-byte group ids.
  const size_t end = std::min(length, size_t{2} + ((size_t{ext[0]} << 8) | ext[1]));
  for (int nid : *own) {
    for (size_t at = 2; at + 1 < end; at += 2) {
      if (groupNid(static_cast<uint16_t>((ext[at] << 8) | ext[at + 1])) != nid) continue;
      if (SSL_set1_groups(ssl, &nid, 1) != 1) ERR_clear_error();
      return SSL_CLIENT_HELLO_SUCCESS;
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

MaybeError setGroups(SSL_CTX* ctx, const CustomSettings& settings, TlsSide side) {
  if (!settings.curvePreferences) {
    if (SSL_CTX_set1_groups_list(ctx, kDefaultGroups) != 1) return sslError("set groups");
    return std::nullopt;
  }
  // OpenSSL refuses a list that names a group twice: keep the first place of each.
  auto nids = std::make_unique<GroupNids>();
  for (uint16_t id : *settings.curvePreferences) {
    const int nid = groupNid(id);
    if (std::find(nids->begin(), nids->end(), nid) == nids->end()) nids->push_back(nid);
  }
  if (SSL_CTX_set1_groups(ctx, nids->data(), nids->size()) != 1) return sslError("set groups");
  if (side == TlsSide::connect) return std::nullopt;  // a client offers its groups in our order already
  if (auto error = setOwnedList(ctx, std::move(nids), "set groups")) return error;
  SSL_CTX_set_client_hello_cb(ctx, narrowGroups, nullptr);
  return std::nullopt;
}

MaybeError setAlpn(SSL_CTX* ctx, const CustomSettings& settings, TlsSide side) {
  if (!settings.nextProtos) return std::nullopt;
  if (side == TlsSide::connect) {
    auto wire = alpnWire(*settings.nextProtos);
    if (!wire) return std::nullopt;  // the dialler fails each handshake on the same check
    const auto* data = reinterpret_cast<const unsigned char*>(wire.value().data());
    if (SSL_CTX_set_alpn_protos(ctx, data, static_cast<unsigned>(wire.value().size())) != 0)
      return sslError("set ALPN protocols");
    return std::nullopt;
  }
  // Empty names can never match; a list of nothing else leaves ALPN off.
  auto own = std::make_unique<AlpnNames>();
  for (const auto& name : *settings.nextProtos)
    if (!name.empty() && name.size() <= 255) own->push_back(name);
  if (own->empty()) return std::nullopt;
  if (auto error = setOwnedList(ctx, std::move(own), "set ALPN protocols")) return error;
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  return std::nullopt;
}

void setSessions(SSL_CTX* ctx, const CustomSettings& settings, TlsSide side) {
  // Backend connections make a full handshake every time; a listener without tickets resumes nothing.
  if (side == TlsSide::connect || settings.sessionTicketsDisabled) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return;
  }
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 2);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
}

}  // namespace

MaybeError applyTlsSettings(SSL_CTX* ctx, const CustomSettings& settings, TlsSide side) {
  if (auto error = setVersions(ctx, settings, side)) return error;
  if (auto error = setSuites(ctx, settings)) return error;
  if (auto error = setGroups(ctx, settings, side)) return error;
  if (auto error = setAlpn(ctx, settings, side)) return error;
  setSessions(ctx, settings, side);
  // Renegotiation only costs the peer's handshakes our CPU; neither side needs it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // A record's header and body in one read, and the records already there with them: a read stops only
  // once the socket is drained (TlsConnection::tryRead reads until OpenSSL wants more), so nothing waits
  // in OpenSSL's buffer while the connection waits for the socket.
  SSL_CTX_set_read_ahead(ctx, 1);
  return std::nullopt;
}

Result<std::string> alpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& name : protos) {
    if (name.empty() || name.size() > 255) return Error{"tls: invalid NextProtos value"};
    wire += static_cast<char>(name.size());
    wire += name;
  }
  return wire;
}

}  // namespace ferrygate
