// SPDX-License-Identifier: BSD-2-Clause
// Which certificate each tunnel side presents when it has several: the first whose leaf key suits the
// peer's signature algorithms (and, listening under TLS 1.2, a suite both sides allow). The signatures on
// the certificates themselves do not count, so every leaf here is issued by a CA of the other key type.
#include <gtest/gtest.h>

#include <map>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/config_json.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/tls_peers.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// Starts a daemon with several certificates on one side of a tunnel, restricts the peer's
// algorithms, and checks which leaf the peer reports. Pki makes four leaves named after their
// common names, so one string selects a certificate for the configuration and is also the text
// searched for in the peer's output. ChoiceCase drives both suites: against the listener openssl
// s_client is the peer and prints the subject, and against the backend side openssl s_server asks
// for a client certificate. A passing case also needs data through the relay, so a handshake alone
// is not enough.
const std::string kBanner = "hello-from-backend";

// Leaves named by key and issuer key: "rsa-by-ec" is an RSA leaf an ECDSA CA signed.
class Pki {
 public:
  Pki() {
    CertMaker make(dir_);
    const CertFiles rsaCa = make.selfSigned("rsa-ca", {.commonName = "RSA CA", .key = KeyKind::Rsa, .ca = true});
    const CertFiles ecCa = make.selfSigned("ec-ca", {.commonName = "EC CA", .ca = true});
    // Crosses both leaf key types with both issuer key types. A choice made by the signature on
    // the certificate instead of the leaf's own key would pick wrongly between leaves such as
    // "ec-by-rsa" and "rsa-by-ec".
    for (const auto& [name, key, issuer] :
         {std::tuple{"rsa-by-rsa", KeyKind::Rsa, &rsaCa}, std::tuple{"ec-by-rsa", KeyKind::Ec, &rsaCa},
          std::tuple{"rsa-by-ec", KeyKind::Rsa, &ecCa}, std::tuple{"ec-by-ec", KeyKind::Ec, &ecCa}}) {
      // The common name is the map key itself, which lets a test look for ChoiceCase::presented in
      // the peer's output. Both usages are set because the same leaves serve as server
      // certificates on the listener and as client certificates towards the backend.
      leaves_[name] = make.issue(
          name, {.commonName = name, .extendedKeyUsages = {"serverAuth", "clientAuth"}, .key = key}, *issuer);
    }
  }
  // An unknown name throws from at() instead of yielding an empty entry, so a typing error in a
  // case shows up at once.
  const CertFiles& operator[](const std::string& name) const { return leaves_.at(name); }
  // The "certs" list of a tunnel side offering the named leaves in order.
  Json certs(const std::vector<std::string>& names) const {
    Json list = Json::array();
    for (const std::string& name : names) list.push_back(certJson((*this)[name].cert, (*this)[name].key));
    return list;
  }

 private:
  // Declared before leaves_ because the constructor writes the certificate files here. The daemon
  // and openssl are given paths into this directory, so it has to outlive every test that uses
  // them.
  TempDir dir_;
  std::map<std::string, CertFiles> leaves_;
};

const Pki& pki() {
  // Made at the first call and kept until the process ends, so both suites share one set of keys.
  static const Pki made;
  return made;
}

struct ChoiceCase {
  std::string name;
  std::vector<std::string> offered;  // the side's certificate entries, in order
  std::vector<std::string> peer;     // the peer's options: version, signature algorithms, suites
  std::string presented;             // the leaf the peer must see
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ListenerCertificate : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ListenerCertificate, SuitsTheClientsAlgorithms) {
  const ChoiceCase& c = GetParam();
  Server backend([](Conn& conn) { conn.sendAll(kBanner + "\n"); });
  const int port = freePort();
  Json tunnel = tunnelJson(port, backend.port());
  // The order of c.offered is kept in the configuration, and that order is what the cases test.
  tunnel["listen"]["certs"] = pki().certs(c.offered);
  Daemon daemon(configJson({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  // The standard input is empty, so without -ign_eof s_client would quit at its end, possibly
  // before the banner has come through the relay.
  std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof"};
  args.insert(args.end(), c.peer.begin(), c.peer.end());
  const RunResult r = runProgram({.args = args, .program = peerProgram("openssl"), .stdinText = "", .timeout = 15s});
  EXPECT_NE(r.out.find(kBanner), std::string::npos) << r.out << r.err;
  // The closing newline makes the name match whole.
  EXPECT_NE(r.out.find("subject=CN = " + c.presented + "\n"), std::string::npos) << r.out << r.err;
}

// In "the first leaf that can sign wins" the client lists ECDSA+SHA256 before RSA+SHA512, yet
// "rsa-by-rsa" is expected because it stands first among the offered leaves and RSA+SHA512 suits
// it. The case with -cipher leaves the signature algorithms at their defaults, so the suite alone
// rules out "ec-by-rsa". TLS 1.3 does not allow PKCS#1 signatures in the handshake, hence
// rsa_pss_rsae_sha256 there instead of RSA+SHA256.
INSTANTIATE_TEST_SUITE_P(TlsListener, ListenerCertificate,
                         ::testing::Values(ChoiceCase{"TLS 1.2 ECDSA only takes the EC leaf of an RSA CA",
                                                      {"rsa-by-rsa", "ec-by-rsa"},
                                                      {"-tls1_2", "-sigalgs", "ECDSA+SHA256"},
                                                      "ec-by-rsa"},
                                           ChoiceCase{"TLS 1.2 RSA only takes the RSA leaf of an EC CA",
                                                      {"ec-by-rsa", "rsa-by-ec"},
                                                      {"-tls1_2", "-sigalgs", "RSA+SHA256"},
                                                      "rsa-by-ec"},
                                           ChoiceCase{"TLS 1.2 the first leaf that can sign wins",
                                                      {"rsa-by-rsa", "ec-by-ec"},
                                                      {"-tls1_2", "-sigalgs", "ECDSA+SHA256:RSA+SHA512"},
                                                      "rsa-by-rsa"},
                                           ChoiceCase{"TLS 1.2 RSA suites only take the RSA leaf",
                                                      {"ec-by-rsa", "rsa-by-ec"},
                                                      {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
                                                      "rsa-by-ec"},
                                           ChoiceCase{"TLS 1.3 ECDSA only takes the EC leaf of an RSA CA",
                                                      {"rsa-by-rsa", "ec-by-rsa"},
                                                      {"-tls1_3", "-sigalgs", "ECDSA+SHA256"},
                                                      "ec-by-rsa"},
                                           ChoiceCase{"TLS 1.3 RSA only takes the RSA leaf of an EC CA",
                                                      {"ec-by-rsa", "rsa-by-ec"},
                                                      {"-tls1_3", "-sigalgs", "rsa_pss_rsae_sha256"},
                                                      "rsa-by-ec"}),
                         ByCaseName());

class BackendCertificate : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(BackendCertificate, SuitsTheServersAlgorithms) {
  const ChoiceCase& c = GetParam();
  // s_server asks for a client certificate without naming CAs and answers each line reversed.
  std::vector<std::string> args{"-cert", pki()["ec-by-ec"].cert, "-key", pki()["ec-by-ec"].key, "-verify", "1", "-rev"};
  args.insert(args.end(), c.peer.begin(), c.peer.end());
  int backendPort = 0;
  // Must run before endpointJson(backendPort), since the port is 0 until the server has started.
  auto server = startOpensslServer(backendPort, args);
  Json connect = endpointJson(backendPort);
  // The backend's certificate comes from a CA made for this run, so its verification is skipped;
  // what counts here is the certificate the daemon sends.
  connect.update({{"tls", true}, {"server-verify", "skip"}, {"timeout", 5}, {"certs", pki().certs(c.offered)}});
  const int port = freePort();
  Daemon daemon(configJson({tunnelJson(endpointJson(port), connect)}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn conn = Conn::dial("127.0.0.1", port);
  ASSERT_TRUE(conn.valid() && conn.sendAll("ping\n"));
  // The reversed line, "ping" to "gnip" plus the newline, makes five bytes and proves that the TLS
  // connection to the backend carried data both ways.
  EXPECT_EQ(conn.readExactly(5), "gnip\n") << daemon.err();
  server->stop();
  // s_server writes its summary of the handshake to standard error.
  EXPECT_NE(server->err().find("Peer certificate: CN = " + c.presented + "\n"), std::string::npos) << server->err();
}

// The algorithms are set with -client_sigalgs, which governs what s_server accepts from a client
// and not how it signs itself. Its own certificate is ECDSA, yet the second case expects an RSA
// leaf under TLS 1.2: the key type of the suite does not limit the client's certificate.
INSTANTIATE_TEST_SUITE_P(TlsBackend, BackendCertificate,
                         ::testing::Values(ChoiceCase{"TLS 1.2 ECDSA only sends the EC leaf of an RSA CA",
                                                      {"rsa-by-rsa", "ec-by-rsa"},
                                                      {"-tls1_2", "-client_sigalgs", "ECDSA+SHA256"},
                                                      "ec-by-rsa"},
                                           ChoiceCase{"TLS 1.2 RSA only sends the RSA leaf of an EC CA",
                                                      {"ec-by-rsa", "rsa-by-ec"},
                                                      {"-tls1_2", "-client_sigalgs", "RSA+SHA256"},
                                                      "rsa-by-ec"},
                                           ChoiceCase{"TLS 1.2 the first leaf that can sign is sent",
                                                      {"rsa-by-rsa", "ec-by-ec"},
                                                      {"-tls1_2", "-client_sigalgs", "ECDSA+SHA256:RSA+SHA512"},
                                                      "rsa-by-rsa"},
                                           ChoiceCase{"TLS 1.3 ECDSA only sends the EC leaf of an RSA CA",
                                                      {"rsa-by-rsa", "ec-by-rsa"},
                                                      {"-tls1_3", "-client_sigalgs", "ECDSA+SHA256"},
                                                      "ec-by-rsa"}),
                         ByCaseName());

}  // namespace
}  // namespace ferrygate::test
