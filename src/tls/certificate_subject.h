// SPDX-License-Identifier: BSD-2-Clause
// tls/certificate_subject.h — a certificate's subject as text, in the one form the log and the metrics show.
#pragma once
#include <openssl/x509.h>

#include <string>

namespace ferrygate {

// RFC 2253 ("CN=localhost,O=Example"), with characters beyond ASCII written as UTF-8, as the RFC has them,
// rather than escaped byte by byte; empty when it cannot be written.
std::string subjectText(const X509* cert);
// Any name in the same form (a CRL's issuer).
std::string nameText(const X509_NAME* name);

}  // namespace ferrygate
