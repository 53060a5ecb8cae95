// SPDX-License-Identifier: BSD-2-Clause
// What a tunnel's start reports about its TLS settings, through the built binary in daemon mode (so the
// configuration carries its certificate texts and nothing is loaded or checked before the tunnel starts):
// which custom text is judged first, and that the listen side's warnings come before its verdict.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/certs.h"
#include "support/daemon.h"
#include "support/net.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json certEntry(const std::string& file, const std::string& certPem) {
  return {{"cert", file}, {"key", file + ".key"}, {"cert_pem", certPem}, {"key_pem", localhostCert().keyPem()}};
}

const std::string kBogus = "\n         Error: Unknown custom setting: \"bogus\".\n";

struct StartCase {
  std::string name;
  json listen;   // merged into the listen side of 127.0.0.1:<free port>
  json connect;  // merged into the connect side of 127.0.0.1:<free port>
  // Standard error up to the end of the process, with <label> for the tunnel label.
  std::string reports;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class TunnelStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(TunnelStart, ReportsAndEndsWithStatus2) {
  const StartCase& c = GetParam();
  const int listenPort = freePort(), connectPort = freePort();
  json listen = {{"address", "127.0.0.1"}, {"port", listenPort}};
  json connect = {{"address", "127.0.0.1"}, {"port", connectPort}};
  listen.update(c.listen);
  connect.update(c.connect);
  const json config = {{"tunnels", {{{"listen", listen}, {"connect", connect}}}}};
  Daemon daemon(config.dump(), {"--mono"}, {}, {"--daemon"});
  ASSERT_EQ(daemon.child().wait(10s), 2) << daemon.child().err();

  std::string expected = c.reports;
  const std::string label =
      "<127.0.0.1:" + std::to_string(listenPort) + " -> 127.0.0.1:" + std::to_string(connectPort) + ">";
  expected.replace(expected.find("<label>"), 7, label);
  EXPECT_EQ(daemon.child().err(), expected);
}

const json kGoodCerts = {certEntry("good.crt", localhostCert().certPem())};
const json kBrokenThenGood = {certEntry("broken.crt", "not a certificate"),
                              certEntry("good.crt", localhostCert().certPem())};
const std::string kBrokenWarning =
    "WARNING: Failed to load server certificate: broken.crt.\n"
    "         Error: no CERTIFICATE block in the certificate input.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelStart,
    ::testing::Values(StartCase{"ConnectTextBeforeAnythingOfTheListenSide",
                                {{"certs", kBrokenThenGood}, {"custom", "bogus: 1"}},
                                {{"tls", true}, {"custom", "bogus: 1"}},
                                "ABORTED: Tunnel <label> connect settings is invalid." + kBogus},
                      StartCase{"ListenTextAfterTheWarningsOfItsCertificatesAndCaTexts",
                                {{"certs", kBrokenThenGood},
                                 {"ca_pem", {{{"cert", "empty.pem"}, {"cert_pem", "no certificate"}}}},
                                 {"custom", "bogus: 1"}},
                                {{"tls", true}},
                                kBrokenWarning + "WARNING: Falied to load CA certificate file: empty.pem.\n" +
                                    "ABORTED: Tunnel <label> listen settings is invalid." + kBogus},
                      StartCase{"ListenTextJudgedEvenWhenNoCertificateLoaded",
                                {{"certs", {certEntry("broken.crt", "not a certificate")}}, {"custom", "bogus: 1"}},
                                json::object(),
                                kBrokenWarning + "ABORTED: Tunnel <label> listen settings is invalid." + kBogus},
                      StartCase{"ListenTextOfAListenerWithCertificates",
                                {{"certs", kGoodCerts}, {"custom", "bogus: 1"}},
                                {{"custom", "bogus: 1"}},
                                "ABORTED: Tunnel <label> listen settings is invalid." + kBogus}),
    [](const ::testing::TestParamInfo<StartCase>& param) { return param.param.name; });

// A custom text the tunnel never uses is never judged: a plain listener's and a plain backend's.
TEST(TunnelStartUnused, CustomTextsOfPlainSidesAreNotExamined) {
  Server backend([](Conn&) {});
  const json config = {
      {"tunnels",
       {{{"listen", {{"address", "127.0.0.1"}, {"port", freePort()}, {"certs", json::array()}, {"custom", "bogus: 1"}}},
         {"connect", {{"address", "127.0.0.1"}, {"port", backend.port()}, {"custom", "bogus: 1"}}}}}}};
  Daemon daemon(config.dump(), {"--mono"}, {}, {"--daemon"});
  EXPECT_TRUE(daemon.started()) << daemon.err();
  EXPECT_EQ(daemon.err().find("settings is invalid"), std::string::npos) << daemon.err();
}

}  // namespace
}  // namespace ferrygate::test
