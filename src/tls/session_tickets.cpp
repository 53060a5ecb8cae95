// SPDX-License-Identifier: BSD-2-Clause
#include "tls/session_tickets.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "config/ossl.h"
#include "config/ticket_keys.h"

namespace ferrygate {

namespace {

// Runs when OpenSSL frees the context, which owns the keys once useTicketKeys has stored them.
void freeKeys(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TicketKeys*>(ptr); }

int keysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKeys);
  return index;
}

// AES-CBC with the key's length, and HMAC-SHA256 with its HMAC key.
bool setUp(const TicketKey& key, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, bool seal) {
  // A key length of 32 selects AES-256, any other AES-128; the same length says how many bytes of
  // the HMAC key are used.
  const EVP_CIPHER* aes = key.keyLength == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(
                             OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.hmacKey.data()), key.keyLength),
                         OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return false;
  return (seal ? EVP_EncryptInit_ex(cipher, aes, nullptr, key.aesKey.data(), iv)
               : EVP_DecryptInit_ex(cipher, aes, nullptr, key.aesKey.data(), iv)) == 1;
}

// OpenSSL's contract: sealing returns 1 (or -1 on failure); opening returns 0 for an unknown key (a full
// handshake follows), 1 for the newest key, 2 for an older one (the client gets a new ticket).
int ticketKeyCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                      int seal) {
  const auto* owned = static_cast<const TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keysIndex()));
  // Without keys no ticket can be sealed, which is an error, while a ticket offered by a client
  // merely leads to a full handshake.
  if (owned == nullptr || owned->keys.empty()) return seal ? -1 : 0;
  const std::vector<TicketKey>& keys = owned->keys;
  if (seal) {
    // The order of the list carries meaning: the first key seals, and the rest only open older
    // tickets.
    const TicketKey& newest = keys.front();
    // The name travels in the ticket, and the search below finds the key by it when the client
    // returns.
    std::memcpy(name, newest.name.data(), newest.name.size());
    // A fresh random IV for each ticket. CBC's IV is one AES block, 16 bytes, whatever the key
    // length, so asking the 256-bit cipher is right for 128-bit keys too.
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
    return setUp(newest, iv, cipher, mac, true) ? 1 : -1;
  }
  const auto found = std::find_if(keys.begin(), keys.end(), [name](const TicketKey& key) {
    return std::equal(key.name.begin(), key.name.end(), name);
  });
  if (found == keys.end()) return 0;
  if (!setUp(*found, iv, cipher, mac, false)) return -1;
  // With keys A and B in that order, a ticket sealed by A gives 1 and one sealed by B gives 2, so
  // B's client receives a new ticket under A.
  return found == keys.begin() ? 1 : 2;
}

}  // namespace

MaybeError useTicketKeys(SSL_CTX* ctx, std::string_view fileText) {
  Result<TicketKeys> parsed = parseTicketKeys(fileText);
  // Parsing comes before the context is touched, so a text that fails to parse leaves its present
  // keys and callback in place.
  if (!parsed) return parsed.error();
  auto keys = std::make_unique<TicketKeys>(std::move(parsed).value());
  delete static_cast<TicketKeys*>(SSL_CTX_get_ex_data(ctx, keysIndex()));
  if (SSL_CTX_set_ex_data(ctx, keysIndex(), keys.get()) != 1) return opensslError("keep the ticket keys");
  // The context owns the keys now; keeping them in the unique_ptr as well would free them twice.
  keys.release();
  if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketKeyCallback) != 1)
    return opensslError("set the ticket key callback");
  return std::nullopt;
}

}  // namespace ferrygate
