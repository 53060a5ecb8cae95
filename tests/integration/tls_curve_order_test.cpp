// SPDX-License-Identifier: BSD-2-Clause
// The listener's curve preferences are its order: whatever order the client lists its groups in, the key
// exchange uses the first group of the listener's list that the client supports, under TLS 1.2 and 1.3
// alike (a HelloRetryRequest asks for the key share when the client sent none for it). The suites stay
// the client's choice.
#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/config_json.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/tls_peers.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "hello-from-backend";

enum class Client { openssl, gnutls };

struct CurveCase {
  std::string name;
  std::string custom;  // the listener's custom settings
  Client client;
  std::vector<std::string> args;  // the client's options
  std::string shows;              // what the client reports of the negotiation
};

void PrintTo(const CurveCase& c, std::ostream* os) { *os << c.name; }

// s_client offers its groups in the order given and a key share for the first one only.
const std::string kP384 = "Server Temp Key: ECDH, secp384r1, 384 bits";
const std::string kP256 = "Server Temp Key: ECDH, prime256v1, 256 bits";
const std::string kX25519 = "Server Temp Key: X25519, 253 bits";

const CurveCase kCases[] = {
    {"TLS 1.2 takes our first group, not the client's",
     "curvePreferences: p384, p256",
     Client::openssl,
     {"-tls1_2", "-groups", "P-256:P-384"},
     kP384},
    {"TLS 1.3 asks for the key share of our first group",
     "curvePreferences: x25519, p256",
     Client::openssl,
     {"-tls1_3", "-groups", "P-256:X25519"},
     kX25519},
    {"TLS 1.3 the other way round",
     "curvePreferences: p256, x25519",
     Client::openssl,
     {"-tls1_3", "-groups", "X25519:P-256"},
     kP256},
    {"TLS 1.2 x25519 before p256",
     "curvePreferences: x25519, p256",
     Client::openssl,
     {"-tls1_2", "-groups", "P-256:X25519"},
     kX25519},
    {"our first group the client supports",
     "curvePreferences: p521, p384, p256",
     Client::openssl,
     {"-tls1_3", "-groups", "P-256:P-384"},
     kP384},
    {"without curve preferences the client's key share decides",
     "",
     Client::openssl,
     {"-tls1_3", "-groups", "P-256:X25519"},
     kP256},
    {"the suite is still the client's first",
     "curvePreferences: p384, p256",
     Client::openssl,
     {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"},
     "Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
    {"gnutls TLS 1.2",
     "curvePreferences: p384, p256",
     Client::gnutls,
     {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-SECP384R1"},
     "(TLS1.2-X.509)-(ECDHE-SECP384R1)"},
    {"gnutls TLS 1.3",
     "curvePreferences: x25519, p256",
     Client::gnutls,
     {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519"},
     "(TLS1.3-X.509)-(ECDHE-X25519)"},
};

class CurvePreferences : public ::testing::TestWithParam<CurveCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ = new CertFiles(CertMaker(*dir_).selfSigned(
        "server",
        {.commonName = "a.test", .dnsNames = {"a.test"}, .extendedKeyUsages = {"serverAuth"}, .key = KeyKind::Rsa}));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static TempDir* dir_;
  static CertFiles* server_;
};

TempDir* CurvePreferences::dir_ = nullptr;
CertFiles* CurvePreferences::server_ = nullptr;

TEST_P(CurvePreferences, AreTheListenersOrder) {
  const CurveCase& c = GetParam();
  Server backend([](Conn& conn) { conn.sendAll(kBanner + "\n"); });
  const int port = freePort();
  Json tunnel = tunnelJson(port, backend.port());
  tunnel["listen"]["certs"] = Json::array({certJson(server_->cert, server_->key)});
  tunnel["listen"]["custom"] = c.custom;
  Daemon daemon(configJson({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  std::vector<std::string> args;
  if (c.client == Client::openssl) {
    args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof"};
  } else {
    args = {"-p", std::to_string(port), "127.0.0.1", "--insecure"};
  }
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = runProgram({.args = args,
                                  .program = peerProgram(c.client == Client::openssl ? "openssl" : "gnutls-cli"),
                                  .stdinText = "",
                                  .timeout = 15s});
  EXPECT_NE(r.out.find(kBanner), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find(c.shows), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(TlsListener, CurvePreferences, ::testing::ValuesIn(kCases), ByCaseName());

}  // namespace
}  // namespace ferrygate::test
