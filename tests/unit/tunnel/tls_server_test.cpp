/*
 * Checks which certificate problems stop a TLS listener from being built and which are only
 * reported. Each test wraps PEM texts in a tunnel, runs them through loading and building, and
 * compares the result with the warnings captured from stderr. One self-signed certificate, made on
 * first use, serves all the tests.
 */
#include "tunnel/tls_server.h"

#include <gtest/gtest.h>

#include "base/options.h"
#include "support/certs.h"

namespace ferrygate {
namespace {

// dir is declared first, so it exists before the constructor writes into it and is destroyed after
// server.
struct Material {
  test::TempDir dir;
  test::CertFiles server;
  Material() { server = test::CertMaker(dir).selfSigned("server", {.commonName = "a.test", .dnsNames = {"a.test"}}); }
};

const Material& material() {
  static const Material made;
  return made;
}

// The name is just a label for the warnings; the contents come from the PEM arguments.
CertKeyPair entry(const std::string& name, const std::string& certPem, const std::string& keyPem) {
  return CertKeyPair{.CertFile = name, .CertPem = certPem, .KeyPem = keyPem};
}

Tunnel listening(std::vector<CertKeyPair> certs, List<CertItem> ca = {}) {
  Tunnel tunnel;
  tunnel.Listen.Addr = "127.0.0.1";
  tunnel.Listen.Port = 8443;
  tunnel.Listen.Certs = std::move(certs);
  tunnel.Listen.CADatas = std::move(ca);
  return tunnel;
}

// Loads the tunnel's material and builds its settings with the default custom settings, as a tunnel start does.
Result<std::shared_ptr<ServerTls>> build(const Tunnel& tunnel) {
  Result<ServerMaterial> material = loadServerMaterial(tunnel.Listen);
  if (!material) return material.error();
  return buildServerTls(tunnel, std::move(material.value()), CustomSettings{}, 1);
}

// Builds with plain console output and returns what it reported.
std::string buildReporting(const Tunnel& tunnel, bool& built) {
  // Set before the build, because the tests compare the report from its first character.
  options.mono = true;
  testing::internal::CaptureStderr();
  built = build(tunnel).ok();
  return testing::internal::GetCapturedStderr();
}

TEST(BuildServerTls, CertificatesThatFailAreWarnedAndLeftOut) {
  const auto& m = material();
  bool built = false;
  const std::string report = buildReporting(listening({entry("broken.crt", "not a certificate", m.server.keyPem()),
                                                       entry("server.crt", m.server.certPem(), m.server.keyPem())}),
                                            built);
  EXPECT_TRUE(built);
  // rfind with position 0 can match only at index 0, so this checks a prefix and leaves the error
  // detail open.
  EXPECT_EQ(report.rfind("WARNING: Failed to load server certificate: broken.crt.\n         Error: ", 0), 0u) << report;
  EXPECT_EQ(report.find("server.crt"), std::string::npos) << report;
}

TEST(BuildServerTls, NoCertificateLeftKeepsTheListenerShut) {
  const auto& m = material();
  options.mono = true;
  testing::internal::CaptureStderr();
  // The certificate is valid but its key is empty, and with no other entry the build fails. It
  // calls build() directly because buildReporting() drops the error text.
  auto result = build(listening({entry("wrong-key.crt", m.server.certPem(), "")}));
  // The capture ends before the ASSERT, which would return early and leave stderr redirected.
  const std::string report = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "tls: no server certificate could be loaded");
  EXPECT_NE(report.find("Failed to load server certificate: wrong-key.crt."), std::string::npos) << report;
}

// key.pem does hold a PEM block, but no certificate, so it is warned about like empty.pem. The
// exact comparison also proves that ca.pem stays silent and that warnings follow list order.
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

}  // namespace
}  // namespace ferrygate
