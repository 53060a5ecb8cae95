#include "tunnel/tls_server.h"

#include <gtest/gtest.h>

#include "base/options.h"
#include "support/certs.h"

namespace ferrygate {
namespace {

struct Material {
  test::TempDir dir;
  test::CertFiles server;
  Material() { server = test::CertMaker(dir).selfSigned("server", {.commonName = "a.test", .dnsNames = {"a.test"}}); }
};

const Material& material() {
  static const Material made;
  return made;
}

CertKeyPair entry(const std::string& name, const std::string& certPem, const std::string& keyPem) {
  return CertKeyPair{.CertFile = name, .CertPem = certPem, .KeyPem = keyPem};
}

std::shared_ptr<const Tunnel> listening(std::vector<CertKeyPair> certs, List<CertItem> ca = {},
                                        std::string custom = "") {
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->Listen.Addr = "127.0.0.1";
  tunnel->Listen.Port = 8443;
  tunnel->Listen.Certs = std::move(certs);
  tunnel->Listen.CADatas = std::move(ca);
  tunnel->Listen.Custom = std::move(custom);
  return tunnel;
}

// Builds with plain console output and returns what it reported.
std::string buildReporting(std::shared_ptr<const Tunnel> tunnel, bool& built) {
  options.mono = true;
  testing::internal::CaptureStderr();
  built = buildServerTls(std::move(tunnel)).ok();
  return testing::internal::GetCapturedStderr();
}

TEST(BuildServerTls, CertificatesThatFailAreWarnedAndLeftOut) {
  const auto& m = material();
  bool built = false;
  const std::string report = buildReporting(listening({entry("broken.crt", "not a certificate", m.server.keyPem()),
                                                       entry("server.crt", m.server.certPem(), m.server.keyPem())}),
                                            built);
  EXPECT_TRUE(built);
  EXPECT_EQ(report.rfind("WARNING: Failed to load server certificate: broken.crt.\n         Error: ", 0), 0u) << report;
  EXPECT_EQ(report.find("server.crt"), std::string::npos) << report;
}

TEST(BuildServerTls, NoCertificateLeftKeepsTheListenerShut) {
  const auto& m = material();
  options.mono = true;
  testing::internal::CaptureStderr();
  auto result = buildServerTls(listening({entry("wrong-key.crt", m.server.certPem(), "")}));
  const std::string report = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "tls: no server certificate could be loaded");
  EXPECT_NE(report.find("Failed to load server certificate: wrong-key.crt."), std::string::npos) << report;
}

TEST(BuildServerTls, CaFileWithoutCertificateIsWarned) {
  const auto& m = material();
  bool built = false;
  const std::string report = buildReporting(
      listening({entry("server.crt", m.server.certPem(), m.server.keyPem())},
                std::vector<CertItem>{
                    {"empty.pem", "no blocks here"}, {"ca.pem", m.server.certPem()}, {"key.pem", m.server.keyPem()}}),
      built);
  EXPECT_TRUE(built);
  EXPECT_EQ(report,
            "WARNING: Falied to load CA certificate file: empty.pem.\n"
            "WARNING: Falied to load CA certificate file: key.pem.\n");
}

TEST(BuildServerTlsDeathTest, InvalidCustomTextEndsTheProcessWithStatus2) {
  const auto& m = material();
  options.mono = true;
  auto tunnel = listening({entry("server.crt", m.server.certPem(), m.server.keyPem())}, {}, "nextProtos: h2; bogus: 1");
  EXPECT_EXIT(buildServerTls(tunnel), testing::ExitedWithCode(2),
              "ABORTED: Tunnel <127.0.0.1:8443 -> :0> listen settings is invalid.\n"
              "         Error: Unknown custom setting: \"bogus\".");
}

}  // namespace
}  // namespace ferrygate
