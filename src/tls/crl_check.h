// SPDX-License-Identifier: BSD-2-Clause
// tls/crl_check.h — the chain checks of a store with CRLs, made cheap per handshake: each CRL's signature is
// verified once, when the settings are built, instead of on every chain check (which hashes the whole list).
#pragma once
#include <openssl/x509_vfy.h>

#include <vector>

#include "config/crl.h"

namespace ferrygate {

// Prepares `store`, which already holds `crls`, before any handshake uses it. Each list's revoked entries are
// sorted now (OpenSSL sorts them on first lookup, which would be a write while other workers read), and the
// lists whose signature a CA certificate of the store verifies are remembered with that certificate: a chain
// check that finds such a list for such an issuer skips the signature and keeps OpenSSL's other checks (the
// list's times, the revoked serial). Any other list is checked by OpenSSL alone, as before: a list no CA of
// the store signed (forged, or of an issuer the peer sends) has its signature checked, and fails, per handshake.
void prepareCrlChecks(X509_STORE* store, const std::vector<X509CrlRef>& crls);

// Whether the chain checks of `store` take `crl` as verified once against a certificate equal to `issuer`.
bool crlVerifiedAtBuild(X509_STORE* store, const X509_CRL* crl, const X509* issuer);

}  // namespace ferrygate
