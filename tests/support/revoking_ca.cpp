// SPDX-License-Identifier: BSD-2-Clause
#include "support/revoking_ca.h"

#include <utility>

namespace ferrygate::test {

// Drives `openssl ca` over a small database of files: the constructor writes an empty index, a
// first CRL number and a config naming both, and the other methods run the tool with that config.
// The revocations live in the index, so a CRL lists what was revoked before crl was called.
RevokingCa::RevokingCa(const TempDir& dir, std::string name, CertFiles ca)
    : dir_(dir), name_(std::move(name)), ca_(std::move(ca)) {
  const std::string base = dir.file(name_);
  dir.write(name_ + "-index.txt", "");
  dir.write(name_ + "-crlnumber", "01\n");
  config_ =
      dir.write(name_ + "-ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + base + "-index.txt\ncrlnumber = " + base +
                                       "-crlnumber\ndefault_md = sha256\ndefault_crl_days = 7\n");
}

void RevokingCa::revoke(const CertFiles& cert) const { run({"-revoke", cert.cert}); }

std::string RevokingCa::crl(const std::string& file, CrlForm form, bool stale) const {
  const std::string pem = dir_.file(file + ".pem");
  std::vector<std::string> args{"-gencrl", "-out", pem};
  // Both dates are given, one day apart in 2020, in place of the config's seven days from now.
  if (stale) args.insert(args.end(), {"-crl_lastupdate", "20200101000000Z", "-crl_nextupdate", "20200102000000Z"});
  run(args);
  if (form == CrlForm::pem) return pem;
  const std::string der = dir_.file(file + ".der");
  openssl({"crl", "-in", pem, "-outform", "DER", "-out", der});
  return der;
}

void RevokingCa::run(std::vector<std::string> args) const {
  // The common options go in front: {"-revoke", file} becomes "ca -batch ... -revoke file".
  args.insert(args.begin(), {"ca", "-batch", "-config", config_, "-cert", ca_.cert, "-keyfile", ca_.key});
  openssl(args);
}

}  // namespace ferrygate::test
