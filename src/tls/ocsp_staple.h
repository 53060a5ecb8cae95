// SPDX-License-Identifier: BSD-2-Clause
// tls/ocsp_staple.h — the OCSP response a listener staples for one of its certificates, and the callback
// that hands it to each client that asks while it is current.
#pragma once
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "config/model.h"
#include "config/ocsp.h"

namespace ferrygate {

struct OfferedCert;

// A response that answers for its certificate; shared read-only by every worker's copy of the entry.
struct OcspStaple {
  std::string der;
  OcspAnswer answer;
};

// The staple of a listen entry: its "ocsp_data" when that answers for the entry's certificate with a status
// worth sending; none otherwise (loading warned why).
std::shared_ptr<const OcspStaple> stapleOf(const CertKeyPair& entry);

// Whether any of `certs` has a staple.
bool anyStaple(const std::vector<OfferedCert>& certs);

// Has the handshakes of `ctx` staple the response of the certificate chosen among `certs` (which must
// outlive the context) for a client that asks, while the response is within its validity. A certificate
// without a current response is sent without.
void serveStaples(SSL_CTX* ctx, const std::vector<OfferedCert>& certs);

}  // namespace ferrygate
