// SPDX-License-Identifier: BSD-2-Clause
#include "tls/pins.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "config/pem.h"

namespace ferrygate {

// Given a null output pointer, i2d_X509 allocates the buffer itself, which is why it is released
// with OPENSSL_free once copied.
std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return {};
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

// Works only after X509_verify_cert has built the chain. An absent stack counts as -1 elements, so
// its loop never runs.
std::vector<X509*> verifiedPresented(X509_STORE_CTX* store) {
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store);
  STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(store);
  std::vector<X509*> proven;
  for (int i = 0; i < sk_X509_num(presented); ++i) {
    X509* cert = sk_X509_value(presented, i);
    for (int j = 0; j < sk_X509_num(verified); ++j) {
      // Compared by content, since the chain may hold another object for the same certificate.
      if (X509_cmp(sk_X509_value(verified, j), cert) == 0) {
        proven.push_back(cert);
        break;
      }
    }
  }
  return proven;
}

// An unset list gives no pins, and anyPinned then finds no match.
std::vector<std::string> pinnedDer(const List<CertItem>& items) {
  std::vector<std::string> pins;
  if (!items) return pins;
  for (const CertItem& item : *items) {
    for (PemBlock& block : decodePemBlocks(item.CertPem)) pins.push_back(std::move(block.Bytes));
  }
  return pins;
}

bool anyPinned(const std::vector<X509*>& certs, const std::vector<std::string>& pins) {
  for (X509* cert : certs) {
    const std::string der = derOf(cert);
    // Without the emptiness test, a certificate that failed to encode would equal a PEM block that
    // decoded to nothing.
    if (!der.empty() && std::find(pins.begin(), pins.end(), der) != pins.end()) return true;
  }
  return false;
}

}  // namespace ferrygate
