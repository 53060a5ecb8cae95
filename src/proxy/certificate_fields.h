// SPDX-License-Identifier: BSD-2-Clause
// proxy/certificate_fields.h — the facts of a client's certificate that a tunnel passes on to its backend in
// the v2 PROXY header ("proxy-tlvs"): its URI and DNS names, its SHA-256 digest, the certificate itself and
// the "allow" rule that admitted it.
#pragma once
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "config/access_rules.h"
#include "config/model.h"
#include "config/proxy_fields.h"
#include "proxy/proxy_header.h"

namespace ferrygate {

class CertificateFields {
 public:
  CertificateFields() = default;
  // The choice of the record's connect side, with its listener's rules when the admitting one is asked for;
  // an error for a list or rules the key checks would refuse (a hand-off file written by hand).
  static Result<CertificateFields> forTunnel(const Tunnel& record);

  // Adds the chosen facts of `cert` to `facts`. The admitting rule is the first that matches now: a
  // resumed session passes the same rules, since sessions resume only under the rules that admitted them.
  void addTo(ProxyTlsFacts& facts, X509* cert) const;

 private:
  ProxyFields chosen_;
  std::vector<AccessRule> allow_;
  std::vector<std::string> allowWritten_;  // the same rules as the configuration writes them
};

}  // namespace ferrygate
