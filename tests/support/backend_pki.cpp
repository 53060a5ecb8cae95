// SPDX-License-Identifier: BSD-2-Clause
#include "support/backend_pki.h"

namespace ferrygate::test {

// Builds the certificate tree on disk, then the PEM bundles that server command lines refer to.
// files_ maps each name to its certificate and key paths, and sServer and gnutlsServ turn those
// paths into arguments. An issuer has to be in the map before it signs: indexing a missing name
// would insert empty paths and hand those to openssl.
BackendPki::BackendPki() {
  const CertMaker maker(dir_);
  auto& c = files_;
  const CertSpec server{.commonName = "leaf",
                        .dnsNames = {"a.test"},
                        .ipAddresses = {"127.0.0.1", "::1"},
                        .extendedKeyUsages = {"serverAuth"}};
  c["rootA"] = maker.selfSigned("rootA", {.commonName = "rootA", .ca = true});
  c["interA"] = maker.issue("interA", {.commonName = "interA", .ca = true}, c["rootA"]);
  c["leaf"] = maker.issue("leaf", server, c["interA"]);
  CertSpec expired = server;
  // Copied from the good leaf's spec, so the names still match and only the validity period
  // differs.
  expired.days = -1;
  c["expired"] = maker.issue("expired", expired, c["interA"]);
  c["cnOnly"] = maker.issue("cnOnly", {.commonName = "a.test", .extendedKeyUsages = {"serverAuth"}}, c["interA"]);
  c["noIp"] = maker.issue("noIp", {.commonName = "noIp", .dnsNames = {"a.test"}, .extendedKeyUsages = {"serverAuth"}},
                          c["interA"]);
  c["rootB"] = maker.selfSigned("rootB", {.commonName = "rootB", .ca = true});
  c["clientA"] = maker.issue("clientA", {.commonName = "clientA", .extendedKeyUsages = {"clientAuth"}}, c["rootA"]);
  c["clientB"] = maker.issue("clientB", {.commonName = "clientB", .extendedKeyUsages = {"clientAuth"}}, c["rootB"]);
  dir_.write("chainA.pem", c["interA"].certPem());
  dir_.write("appended.pem", c["interA"].certPem() + c["rootB"].certPem());
  dir_.write("served-leaf.pem", c["leaf"].certPem() + c["interA"].certPem());
}

std::vector<std::string> BackendPki::sServer(const std::string& leaf, const std::string& chain) const {
  return {"-cert", (*this)[leaf].cert, "-key", (*this)[leaf].key, "-cert_chain", file(chain), "-rev", "-trace"};
}

// The constructor writes a served- bundle for "leaf" alone, so that is the one name with a file
// behind it.
std::vector<std::string> BackendPki::gnutlsServ(const std::string& leaf) const {
  return {"--echo", "--x509certfile", file("served-" + leaf + ".pem"), "--x509keyfile", (*this)[leaf].key};
}

}  // namespace ferrygate::test
