// SPDX-License-Identifier: BSD-2-Clause
// tls/tls_material.h — the certificate material both tunnel sides hand to OpenSSL, built one way for the
// listener and the backend connection: a certificate a side offers its peer, and a CA store it trusts.
#pragma once
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/model.h"
#include "config/ossl.h"
#include "tls/ocsp_staple.h"

namespace ferrygate {

// A configured certificate entry as SSL_use_cert_and_key and SSL_check_chain take it.
struct OfferedCert {
  X509Ref leaf;
  PkeyRef key;
  X509StackPtr chain;                        // the certificates after the leaf, in the entry's order
  std::shared_ptr<const OcspStaple> staple;  // a listen entry's OCSP response; none without "ocsp"
};

// Loads the entry with X509KeyPair (which never prompts), with its staple; its failure is the error.
Result<OfferedCert> loadOfferedCert(const CertKeyPair& entry);

// How an entry suits the peer of a handshake, asked inside a certificate callback.
struct CertFit {
  bool keySuits;     // see certFit
  bool issuerNamed;  // the leaf's or a chain certificate's issuer is among the peer's CA names, or it named none
};

// Below TLS 1.3 only the leaf key counts: one of the peer's signature algorithms is for its type, and an EC
// key's curve is one both sides allow. SSL_check_chain's full validity would also demand that the signatures
// on the certificates be in that list; that is for the peer to judge when it verifies the chain. TLS 1.3
// keeps the full validity, which there already judges the leaf by its key.
CertFit certFit(SSL* ssl, const OfferedCert& cert);

// Every CA certificate of some CA texts, in one store.
struct CaStore {
  X509StoreRef store;
  std::vector<X509Ref> certs;           // the same certificates, in the order of the texts
  std::vector<std::string> emptyFiles;  // the CertFile of each text that held none, in order
};

// The store of the CA certificates of `items` (see caCertificates); no items make an empty store. A text
// without certificates is not an error: it is listed for the caller to report as its side does.
Result<CaStore> buildCaStore(const List<CertItem>& items);

// Adds the CRLs of `crls` ("crl_pem") to the store and has it check every certificate of a chain against
// them; a certificate of an issuer without a CRL is then refused too. No CRLs leave the store as it is. The
// store is prepared for the workers to share (see prepareCrlChecks): it is to be built before they use it.
MaybeError addRevocationLists(X509_STORE* store, const List<CertItem>& crls);

// A store of the system's trusted roots, read once for every context that shares it.
Result<X509StoreRef> systemRoots();

}  // namespace ferrygate
