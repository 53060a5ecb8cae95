// SPDX-License-Identifier: BSD-2-Clause
#include "tls/ocsp_staple.h"

#include <openssl/crypto.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <ctime>

#include "tls/tls_material.h"

namespace ferrygate {

namespace {

// Runs once the certificate is chosen, on full handshakes only: a resumed session sends no certificate.
int stapleResponse(SSL* ssl, void* arg) {
  // `arg` is the vector whose address serveStaples registered, so entries are read where they lie,
  // on each handshake.
  const auto& certs = *static_cast<const std::vector<OfferedCert>*>(arg);
  const X509* leaf = SSL_get_certificate(ssl);
  // The match is by pointer: the entry's leaf must be the very X509 object the connection
  // presents. An equal certificate held in another object is not found, and the handshake goes on
  // without a staple.
  const auto chosen =
      std::find_if(certs.begin(), certs.end(), [leaf](const OfferedCert& cert) { return cert.leaf.get() == leaf; });
  if (chosen == certs.end() || !chosen->staple) return SSL_TLSEXT_ERR_NOACK;
  const OcspStaple& staple = *chosen->staple;
  // The clock is read on each handshake, because a response accepted at load can run out while the
  // context is still serving.
  if (unstapledBecause(staple.answer, std::time(nullptr))) return SSL_TLSEXT_ERR_NOACK;
  // OpenSSL frees the copy with the connection.
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(staple.der.data(), staple.der.size()));
  if (copy == nullptr) return SSL_TLSEXT_ERR_NOACK;
  if (SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(staple.der.size())) != 1) {
    // OpenSSL takes ownership only when the call succeeds, so here the copy is still ours to free.
    OPENSSL_free(copy);
    return SSL_TLSEXT_ERR_NOACK;
  }
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Empty data, undecodable data, a failed examination and an `unknown` status all end in null,
// which stapleResponse and anyStaple treat as no staple.
std::shared_ptr<const OcspStaple> stapleOf(const CertKeyPair& entry) {
  if (entry.OcspData.empty()) return nullptr;
  Result<std::string> der = ocspDerOf(entry.OcspData);
  if (!der) return nullptr;
  Result<OcspAnswer> answer = examineOcspResponse(der.value(), entry.CertPem);
  if (!answer || answer.value().status == OcspStatus::unknown) return nullptr;
  return std::make_shared<const OcspStaple>(OcspStaple{std::move(der).value(), answer.value()});
}

bool anyStaple(const std::vector<OfferedCert>& certs) {
  return std::any_of(certs.begin(), certs.end(), [](const OfferedCert& cert) { return cert.staple != nullptr; });
}

void serveStaples(SSL_CTX* ctx, const std::vector<OfferedCert>& certs) {
  // SSL_CTX_set_tlsext_status_cb without the macro's C cast.
  SSL_CTX_callback_ctrl(ctx, SSL_CTRL_SET_TLSEXT_STATUS_REQ_CB, reinterpret_cast<void (*)()>(stapleResponse));
  // Only the address is stored: moving or destroying the vector would leave the callback a
  // dangling pointer.
  SSL_CTX_set_tlsext_status_arg(ctx, const_cast<std::vector<OfferedCert>*>(&certs));
}

}  // namespace ferrygate
