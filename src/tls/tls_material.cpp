// SPDX-License-Identifier: BSD-2-Clause
#include "tls/tls_material.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "config/crl.h"
#include "config/keypair.h"
#include "config/pem.h"
#include "tls/crl_check.h"

namespace ferrygate {

Result<OfferedCert> loadOfferedCert(const CertKeyPair& entry) {
  Result<KeyPair> pair = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
  if (!pair) return pair.error();
  const std::vector<X509Ref>& chain = pair.value().Chain;
  OfferedCert cert{chain.front(), pair.value().Key, X509StackPtr(sk_X509_new_null()), stapleOf(entry)};
  if (!cert.chain) return opensslError("tls: hold the certificate chain");
  for (size_t i = 1; i < chain.size(); ++i) {
    if (sk_X509_push(cert.chain.get(), chain[i].get()) <= 0) return opensslError("tls: hold the certificate chain");
    X509_up_ref(chain[i].get());  // the list's own reference, freed with it
  }
  return cert;
}

CertFit certFit(SSL* ssl, const OfferedCert& cert) {
  const int flags = SSL_check_chain(ssl, cert.leaf.get(), cert.key.get(), cert.chain.get());
  constexpr int kLeafKey = CERT_PKEY_SIGN | CERT_PKEY_EE_PARAM;
  const bool keySuits =
      SSL_version(ssl) >= TLS1_3_VERSION ? (flags & CERT_PKEY_VALID) != 0 : (flags & kLeafKey) == kLeafKey;
  return {keySuits, (flags & CERT_PKEY_ISSUER_NAME) != 0};
}

Result<CaStore> buildCaStore(const List<CertItem>& items) {
  CaStore ca{X509StoreRef(X509_STORE_new()), {}, {}};
  if (!ca.store) return opensslError("create the CA pool");
  if (!items) return ca;
  for (const CertItem& item : *items) {
    std::vector<X509Ref> certs = caCertificates(item.CertPem);
    if (certs.empty()) ca.emptyFiles.push_back(item.CertFile);
    for (X509Ref& cert : certs) {
      // OpenSSL works out a certificate's extensions (its key identifiers among them) on first use, under a
      // lock only for the writer: done here, before the workers share the pool, no verification on one
      // worker reads them while another is still writing them.
      X509_check_purpose(cert.get(), -1, 0);
      X509_STORE_add_cert(ca.store.get(), cert.get());
      ca.certs.push_back(std::move(cert));
    }
  }
  ERR_clear_error();
  return ca;
}

MaybeError addRevocationLists(X509_STORE* store, const List<CertItem>& crls) {
  if (!crls) return std::nullopt;
  std::vector<X509CrlRef> added;
  for (const CertItem& item : *crls) {
    for (X509CrlRef& crl : crlsOf(item.CertPem)) {
      if (X509_STORE_add_crl(store, crl.get()) != 1) return opensslError("add the CRL of " + item.CertFile);
      added.push_back(std::move(crl));
    }
  }
  prepareCrlChecks(store, added);
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  ERR_clear_error();
  return std::nullopt;
}

Result<X509StoreRef> systemRoots() {
  X509StoreRef roots(X509_STORE_new());
  if (!roots || X509_STORE_set_default_paths(roots.get()) != 1) return opensslError("load the system's trusted roots");
  return roots;
}

}  // namespace ferrygate
