// SPDX-License-Identifier: BSD-2-Clause
// tests/support/backend_pki.h — the certificates the TLS backend tests serve and trust: two unrelated roots,
// an intermediate, server leaves that are good, expired or named only in the subject, and client leaves.
#pragma once
#include <map>
#include <string>

#include "support/certs.h"

namespace ferrygate::test {

// Made once per test suite in a directory of its own:
//   rootA -> interA -> leaf (DNS a.test, IP 127.0.0.1 and ::1), expired (the same names, expired),
//                      cnOnly (a.test in the subject only), noIp (DNS a.test only);
//   rootA -> clientA, rootB -> clientB (client authentication);
//   chainA.pem: interA; appended.pem: interA followed by the unrelated rootB; served-<leaf>.pem: leaf + interA.
class BackendPki {
 public:
  BackendPki();
  const CertFiles& operator[](const std::string& name) const { return files_.at(name); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // openssl s_server arguments presenting `leaf` with the chain file, answering each line reversed.
  std::vector<std::string> sServer(const std::string& leaf, const std::string& chain = "chainA.pem") const;
  // gnutls-serv arguments presenting `leaf` with interA, echoing.
  std::vector<std::string> gnutlsServ(const std::string& leaf) const;

 private:
  TempDir dir_;
  std::map<std::string, CertFiles> files_;
};

}  // namespace ferrygate::test
