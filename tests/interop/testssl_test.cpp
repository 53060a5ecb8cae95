// An outside scan of a TLS listener with testssl.sh: the protocols, cipher suites and curves it finds are
// those the listener's custom settings allow, and no others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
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

TEST(Testssl, ScanFindsExactlyTheCustomProtocolsSuitesAndCurves) {
  const std::string testssl = testsslPath();
  if (testssl.empty()) GTEST_SKIP() << "testssl.sh is not installed";
  TempDir dir;
  const CertFiles server = CertMaker(dir).selfSigned(
      "server",
      {.commonName = "scan.test", .dnsNames = {"scan.test"}, .extendedKeyUsages = {"serverAuth"}, .key = KeyKind::Rsa});
  // The listener dials its backend before the handshake, so something has to take the connections.
  PoolServer backend([](Conn& conn) { conn.readAll(); }, 8);
  const int port = freePort();
  Json tunnel = tunnelJson(port, backend.port());
  tunnel["listen"]["certs"] = Json::array({certJson(server.cert, server.key)});
  tunnel["listen"]["custom"] =
      "minVersion: tls1.2; cipherSuites: ecdhe_rsa-aes_128_gcm_sha256; curvePreferences: x25519";
  const Json config = configJson({tunnel});
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();

  std::map<std::string, std::string> found = scan(testssl, port, {"--protocols", "--each-cipher", "--fs"}, dir);
  for (const std::string off : {"SSLv2", "SSLv3", "TLS1", "TLS1_1"}) EXPECT_EQ(found[off], "not offered") << off;
  EXPECT_EQ(found["TLS1_2"], "offered");
  EXPECT_TRUE(found["TLS1_3"].starts_with("offered")) << found["TLS1_3"];
  // The one TLS 1.2 suite configured; TLS 1.3 keeps its own three suites, which the setting does not touch.
  std::set<std::string> suites;
  for (const auto& [id, finding] : found) {
    if (id.starts_with("cipher_x")) suites.insert(id.substr(7));
  }
  EXPECT_EQ(suites, (std::set<std::string>{"x1301", "x1302", "x1303", "xc02f"}));
  EXPECT_EQ(found["PFS_ECDHE_curves"], "X25519");
  EXPECT_EQ(count(daemon.err(), "ABORTED"), 0u) << daemon.err();
}

}  // namespace
}  // namespace ferrygate::test
