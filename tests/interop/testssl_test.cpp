// SPDX-License-Identifier: BSD-2-Clause
// An outside scan of a TLS listener with testssl.sh: the protocols, cipher suites and curves it finds are
// those the listener's custom settings allow, and no others; without settings, elliptic key exchange only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "support/certs.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/pool_server.h"
#include "support/process.h"

namespace ferrygate::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string testsslPath() {
  for (const std::string path : {"/usr/bin/testssl", "/usr/local/bin/testssl", "/usr/local/bin/testssl.sh"}) {
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// The scan's findings by id ("TLS1_2" -> "offered", "cipher_xc02f" -> "xc02f ECDHE-RSA-...").
std::map<std::string, std::string> scan(const std::string& program, int port, const std::vector<std::string>& checks,
                                        const TempDir& dir) {
  std::vector<std::string> args{"--quiet", "--color", "0", "--warnings", "off", "--jsonfile", dir.file("scan.json")};
  args.insert(args.end(), checks.begin(), checks.end());
  args.push_back("127.0.0.1:" + std::to_string(port));
  const RunResult result = runProgram({.args = args, .program = program, .timeout = 300s});
  std::map<std::string, std::string> findings;
  const json report = json::parse(readFile(dir.file("scan.json")), nullptr, false);
  if (!report.is_array()) {
    ADD_FAILURE() << "no scan report; testssl said:\n" << result.out << result.err;
    return findings;
  }
  for (const json& entry : report) findings[entry.value("id", "")] = entry.value("finding", "");
  return findings;
}

// A TLS listener with an RSA certificate and the given custom settings, in front of a backend that takes the
// connections (the listener dials it before the handshake).
class ScannedListener {
 public:
  explicit ScannedListener(const std::string& custom) : backend_([](Conn& conn) { conn.readAll(); }, 8) {
    const CertFiles server = CertMaker(dir_).selfSigned("server", {.commonName = "scan.test",
                                                                   .dnsNames = {"scan.test"},
                                                                   .extendedKeyUsages = {"serverAuth"},
                                                                   .key = KeyKind::Rsa});
    Json tunnel = tunnelJson(port_, backend_.port());
    tunnel["listen"]["certs"] = Json::array({certJson(server.cert, server.key)});
    if (!custom.empty()) tunnel["listen"]["custom"] = custom;
    daemon_ = std::make_unique<Daemon>(configJson({tunnel}));
  }
  Daemon& daemon() { return *daemon_; }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  PoolServer backend_;
  int port_ = freePort();
  std::unique_ptr<Daemon> daemon_;
};

// The suites of a scan by id ("xc02f"), each with its finding.
std::map<std::string, std::string> suitesOf(const std::map<std::string, std::string>& found) {
  std::map<std::string, std::string> suites;
  for (const auto& [id, finding] : found) {
    if (id.starts_with("cipher_x")) suites[id.substr(7)] = finding;
  }
  return suites;
}

TEST(Testssl, ScanFindsExactlyTheCustomProtocolsSuitesAndCurves) {
  const std::string testssl = testsslPath();
  if (testssl.empty()) GTEST_SKIP() << "testssl.sh is not installed";
  ScannedListener listener("minVersion: tls1.2; cipherSuites: ecdhe_rsa-aes_128_gcm_sha256; curvePreferences: x25519");
  ASSERT_TRUE(listener.daemon().started()) << listener.daemon().err();

  std::map<std::string, std::string> found =
      scan(testssl, listener.port(), {"--protocols", "--each-cipher", "--fs"}, listener.dir());
  for (const std::string off : {"SSLv2", "SSLv3", "TLS1", "TLS1_1"}) EXPECT_EQ(found[off], "not offered") << off;
  EXPECT_EQ(found["TLS1_2"], "offered");
  EXPECT_TRUE(found["TLS1_3"].starts_with("offered")) << found["TLS1_3"];
  // The one TLS 1.2 suite configured; TLS 1.3 keeps its own three suites, which the setting does not touch.
  std::set<std::string> suites;
  for (const auto& [id, finding] : suitesOf(found)) suites.insert(id);
  EXPECT_EQ(suites, (std::set<std::string>{"x1301", "x1302", "x1303", "xc02f"}));
  EXPECT_EQ(found["PFS_ECDHE_curves"], "X25519");
  EXPECT_EQ(count(listener.daemon().err(), "ABORTED"), 0u) << listener.daemon().err();
}

// Without settings: every suite found exchanges keys by ECDHE, over the four named curves, and no
// finite-field group shows anywhere in the scan.
TEST(Testssl, ScanOfTheDefaultsFindsEllipticKeyExchangeOnly) {
  const std::string testssl = testsslPath();
  if (testssl.empty()) GTEST_SKIP() << "testssl.sh is not installed";
  ScannedListener listener("");
  ASSERT_TRUE(listener.daemon().started()) << listener.daemon().err();

  std::map<std::string, std::string> found = scan(testssl, listener.port(), {"--each-cipher", "--fs"}, listener.dir());
  const std::map<std::string, std::string> suites = suitesOf(found);
  EXPECT_FALSE(suites.empty());
  for (const auto& [id, finding] : suites) EXPECT_NE(finding.find(" ECDH "), std::string::npos) << finding;
  EXPECT_EQ(found["PFS_ECDHE_curves"], "prime256v1 secp384r1 secp521r1 X25519");
  for (const auto& [id, finding] : found) EXPECT_EQ(finding.find("ffdhe"), std::string::npos) << id << ": " << finding;
}

}  // namespace
}  // namespace ferrygate::test
