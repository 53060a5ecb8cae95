// SPDX-License-Identifier: BSD-2-Clause
// config/crl.h — certificate revocation lists of "crl": a file in PEM (one or more CRLs) or DER (one CRL)
// becomes PEM text, which the hand-off carries and the TLS contexts read back.
#pragma once
#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/ossl.h"

namespace ferrygate {

using X509CrlRef = OsslRef<X509_CRL, X509_CRL_up_ref, X509_CRL_free>;

// Every CRL of a PEM text, in order; a text without any gives none.
std::vector<X509CrlRef> crlsOf(std::string_view pemText);

// The CRLs of a file's contents as PEM text: its PEM blocks, or the whole file read as one DER CRL. A file
// that holds no CRL is the error.
Result<std::string> crlFileAsPem(std::string_view fileText);

// Whether a CRL of a PEM text is past its nextUpdate at `now`.
bool anyStale(std::string_view pemText, std::time_t now);

}  // namespace ferrygate
