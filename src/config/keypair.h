// SPDX-License-Identifier: BSD-2-Clause
// config/keypair.h — a certificate chain and its private key from PEM text, as a TLS endpoint offers them;
// legacy-encrypted keys are decrypted with the pass phrase.
#pragma once
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/legacy_pem.h"
#include "config/ossl.h"

namespace ferrygate {

// A loaded certificate: the chain leaf first and the private key that matches the leaf. Copies share the
// OpenSSL objects (they are never changed after loading).
struct KeyPair {
  std::vector<X509Ref> Chain;
  PkeyRef Key;

  X509* leaf() const { return Chain.front().get(); }
};

// The chain is every "CERTIFICATE" block of `certPem` in order (each must be one X.509 certificate). The key
// is the first PEM block of `keyPem`, which must be a private key block ("PRIVATE KEY" or "... PRIVATE KEY")
// holding a PKCS #1 RSA, PKCS #8 (RSA, ECDSA, Ed25519) or SEC 1 EC key; a block with a "DEK-Info" header is
// decrypted with `passphrase` first (a wrong one gives kIncorrectPassword). Encrypted PKCS #8 keys are
// never decrypted and fail. The key must match the leaf's public key.
Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem, std::string_view passphrase);

}  // namespace ferrygate
