// SPDX-License-Identifier: BSD-2-Clause
// tests/support/revoking_ca.h — a CA that revokes certificates and signs CRLs with `openssl ca`, as a CA
// is kept in practice: a database of its revocations, from which each CRL is signed.
#pragma once
#include <string>
#include <vector>

#include "support/certs.h"

namespace ferrygate::test {

enum class CrlForm { pem, der };

class RevokingCa {
 public:
  // The CA of `ca`'s certificate and key, its database files named after `name` in `dir`.
  RevokingCa(const TempDir& dir, std::string name, CertFiles ca);
  void revoke(const CertFiles& cert) const;
  // A CRL of the revocations so far, written to `file`; a stale one is past its nextUpdate already.
  std::string crl(const std::string& file, CrlForm form = CrlForm::pem, bool stale = false) const;

 private:
  void run(std::vector<std::string> args) const;
  const TempDir& dir_;
  std::string name_, config_;
  CertFiles ca_;
};

}  // namespace ferrygate::test
