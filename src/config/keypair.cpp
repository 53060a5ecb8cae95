// SPDX-License-Identifier: BSD-2-Clause
#include "config/keypair.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>

#include <climits>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "config/pem.h"
#include "config/secrets.h"

namespace ferrygate {

namespace {

// Clears what the OpenSSL calls of one load left on the error queue, so it never shows up in an unrelated
// report later.
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

// PKCS #1 (RSA) and SEC 1 (EC) keys: the algorithm's own DER structure.
PkeyRef decodeTypeSpecific(const std::string& der, const char* keyType) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dc =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dc) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  const bool ok = OSSL_DECODER_from_data(dc, &p, &left) == 1 && left == 0;
  OSSL_DECODER_CTX_free(dc);
  PkeyRef owned(key);
  return ok ? owned : PkeyRef();
}

// Unencrypted PKCS #8. An encrypted one is a different structure and fails here, without any decryption.
PkeyRef decodePkcs8(const std::string& der) {
  if (der.size() > LONG_MAX) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return {};
  PkeyRef key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

// TLS signs with RSA, ECDSA on the NIST curves, and Ed25519; other key kinds are refused here rather than
// at the first handshake.
MaybeError checkKeyKind(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_ED25519: return std::nullopt;
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t length = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1) {
        const std::string_view name(group, length);
        if (name == "prime256v1" || name == "secp384r1" || name == "secp521r1") return std::nullopt;
        return Error{formatText("unsupported elliptic curve %s for a private key", {name})};
      }
      return Error{"unsupported elliptic curve for a private key"};
    }
    default: return Error{formatText("unsupported private key algorithm %s", {EVP_PKEY_get0_type_name(key)})};
  }
}

Result<PkeyRef> parsePrivateKey(const PemBlock& block) {
  if (block.Type != "PRIVATE KEY" && !endsWith(block.Type, " PRIVATE KEY")) {
    return Error{formatText("the key input holds a %s block, not a private key", {block.Type})};
  }
  if (block.Type == "ENCRYPTED PRIVATE KEY") return Error{"encrypted PKCS #8 private keys are not supported"};
  PkeyRef key = decodeTypeSpecific(block.Bytes, "RSA");
  if (!key) key = decodePkcs8(block.Bytes);
  if (!key) key = decodeTypeSpecific(block.Bytes, "EC");
  if (!key) return Error{"the private key is not a PKCS #1, PKCS #8 or SEC 1 key"};
  if (MaybeError error = checkKeyKind(key.get())) return *error;
  return key;
}

Result<std::vector<X509Ref>> parseChain(std::string_view certPem) {
  std::vector<X509Ref> chain;
  for (const PemBlock& block : decodePemBlocks(certPem)) {
    if (block.Type != "CERTIFICATE") continue;
    X509Ref cert = parseCertificate(block.Bytes);
    if (!cert) {
      return Error{chain.empty()
                       ? std::string("the leaf certificate is not a valid X.509 certificate")
                       : formatText("certificate %d of the chain is not a valid X.509 certificate", {chain.size()})};
    }
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) return Error{"no CERTIFICATE block in the certificate input"};
  return chain;
}

}  // namespace

Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase) {
  ClearErrorsOnExit clearErrors;
  std::optional<PemBlock> keyBlock = firstPemBlock(keyPem);
  // The key's DER, as read or decrypted, is wiped on every way out, a bad certificate's too.
  const WipeOnExit wipeKey([&keyBlock] {
    if (keyBlock) wipeSecret(keyBlock->Bytes);
  });
  if (keyBlock && isLegacyEncrypted(*keyBlock)) {
    Result<std::string> plain = decryptLegacyPem(*keyBlock, passphrase);
    if (!plain) return plain.error();
    keyBlock = PemBlock{keyBlock->Type, {}, std::move(plain).value()};
  }

  Result<std::vector<X509Ref>> chain = parseChain(certPem);
  if (!chain) return chain.error();
  if (!keyBlock) return Error{"no PEM block in the key input"};
  Result<PkeyRef> key = parsePrivateKey(*keyBlock);
  if (!key) return key.error();

  EVP_PKEY* leafKey = X509_get0_pubkey(chain.value().front().get());
  if (!leafKey || EVP_PKEY_eq(leafKey, key.value().get()) != 1) {
    return Error{"the private key does not match the public key of the leaf certificate"};
  }
  return KeyPair{std::move(chain).value(), std::move(key).value()};
}

}  // namespace ferrygate
