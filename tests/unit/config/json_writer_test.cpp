// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/json_reader.h"
#include "config/json_writer.h"
#include "support/case_name.h"

namespace ferrygate {
namespace {

// Value-initialised: one line, no space after the colon. The two layouts below start a new line
// per key, indent by their string per level and put a space after the colon.
const JsonLayout kCompact{};
const JsonLayout kHandOff{false, " "};
const JsonLayout kDisplay{false, "    "};

// Mixes set, empty and absent lists: the listen CACerts is present but empty, the connect Certs is
// absent. The optional keys stay unset, so tests can add them on top. Several tests compare
// against its exact text, so changing a value here means changing their strings.
Config sample() {
  Config c;
  c.User = "nobody";
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 8443;
  // Filled by position: cert, key, cert_pem, key_pem, passphrase.
  t.Listen.Certs = std::vector<CertKeyPair>{{"a.crt", "a.key", "CERT", "KEY", "pw"}};
  t.Listen.ClientAuth = "require";
  t.Listen.CACerts = std::vector<std::string>{};
  t.Connect.Addr = "10.0.0.5";
  t.Connect.Port = 22;
  t.Connect.Timeout = -1;
  t.Connect.ConnectTLS = true;
  t.Connect.CADatas = std::vector<CertItem>{{"ca.pem", "PEM"}};
  c.Tunnels = std::vector<Tunnel>{t};
  return c;
}

TEST(JsonWriter, WritesEveryFieldInTableOrder) {
  // The basic keys are written even at their defaults, and an absent list appears as null rather
  // than being left out.
  EXPECT_EQ(encodeConfig(Config{}, kCompact), R"({"user":"","group":"","tunnels":null})");
  EXPECT_EQ(encodeConfig(Config{}, kHandOff), "{\n \"user\": \"\",\n \"group\": \"\",\n \"tunnels\": null\n}");
  Config empty;
  // emplace() makes the list present with no entries, which is written as [] on one line, in the
  // indented layout too.
  empty.Tunnels.emplace();
  EXPECT_EQ(encodeConfig(empty, kDisplay), "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": []\n}");

  EXPECT_EQ(encodeConfig(sample(), kCompact),
            R"({"user":"nobody","group":"","tunnels":[{"listen":{"address":"127.0.0.1","port":8443,)"
            R"("certs":[{"cert":"a.crt","key":"a.key","cert_pem":"CERT","key_pem":"KEY","passphrase":"pw"}],)"
            R"("client-auth":"require","client-verify":"","ca":[],"ca_pem":null,"custom":""},)"
            R"("connect":{"address":"10.0.0.5","port":22,"timeout":-1,"tls":true,"server-name":"",)"
            R"("certs":null,"server-verify":"","ca":null,"ca_pem":[{"cert":"ca.pem","cert_pem":"PEM"}],)"
            R"("custom":""}}]})");

  file_form::Config fileForm;
  // Decoding the full text into the file form drops cert_pem, key_pem and ca_pem, so encoding it
  // again gives the shorter text below.
  ASSERT_FALSE(decodeConfig(encodeConfig(sample(), kCompact), fileForm));
  EXPECT_EQ(encodeConfig(fileForm, kCompact),
            R"({"user":"nobody","group":"","tunnels":[{"listen":{"address":"127.0.0.1","port":8443,)"
            R"("certs":[{"cert":"a.crt","key":"a.key","passphrase":"pw"}],)"
            R"("client-auth":"require","client-verify":"","ca":[],"custom":""},)"
            R"("connect":{"address":"10.0.0.5","port":22,"timeout":-1,"tls":true,"server-name":"",)"
            R"("certs":null,"server-verify":"","ca":null,"custom":""}}]})");
}

// The keys beyond the basic configuration appear only once set, after the basic keys of their record, and
// read back; the file form leaves out the loaded ticket keys and the hand-off's own path.
TEST(JsonWriter, OptionalKeysAreWrittenOnlyWhenSet) {
  Config c = sample();
  c.ReloadInterval = 30;
  c.Metrics.Port = 9100;
  c.HandoffConfigPath = "/etc/ferrygate/config.json";
  Tunnel& t = c.Tunnels->front();
  t.Listen.AcceptProxy = true;
  t.Listen.AcceptProxyFrom = std::vector<std::string>{"10.0.0.0/8", "::1"};
  t.Listen.TicketKeysData = "KEYS";
  // An empty list counts as set: it appears as "allow":[], while an absent one would leave no key.
  t.Listen.Allow = std::vector<std::string>{};
  t.Listen.Crl = std::vector<std::string>{"/etc/ca.crl"};
  t.Listen.CrlDatas = std::vector<CertItem>{{"/etc/ca.crl", "CRL"}};
  t.Connect.ProxyProtocol = "v2";
  t.Connect.ProxyTlvs = std::vector<std::string>{"uri-san", "sha256"};
  t.Connect.Crl = std::vector<std::string>{"/etc/backend.crl"};
  t.Listen.Certs->front().Ocsp = "/etc/a.ocsp";
  t.Listen.Certs->front().OcspData = "MAMKAQY=";
  const std::string written = encodeConfig(c, kCompact);
  EXPECT_NE(written.find(R"("passphrase":"pw","ocsp":"/etc/a.ocsp","ocsp_data":"MAMKAQY="}])"), std::string::npos)
      << written;
  EXPECT_NE(written.find(R"("custom":"","accept-proxy":true,"accept-proxy-from":["10.0.0.0/8","::1"],)"
                         R"("ticket-keys_data":"KEYS","allow":[],"crl":["/etc/ca.crl"],)"
                         R"("crl_pem":[{"cert":"/etc/ca.crl","cert_pem":"CRL"}]},)"),
            std::string::npos)
      << written;
  // Connect has Crl but no CrlDatas, so crl_pem must be missing here, and the closing braces right
  // after crl check that.
  EXPECT_NE(written.find(R"("custom":"","proxy-protocol":"v2","proxy-tlvs":["uri-san","sha256"],)"
                         R"("crl":["/etc/backend.crl"]}}],)"),
            std::string::npos)
      << written;
  // Metrics is written as a whole once one of its fields is set: the port alone also brings out
  // the empty address.
  EXPECT_NE(written.find(R"(}}],"reload-interval":30,"metrics":{"address":"","port":9100},)"
                         R"("handoff-config-path":"/etc/ferrygate/config.json"})"),
            std::string::npos)
      << written;

  Config back;
  ASSERT_FALSE(decodeConfig(written, back));
  // Compares texts instead of fields: a value the decoder lost would be missing from the second
  // text. A value the writer left out altogether would not show here, so the searches above are
  // needed as well.
  EXPECT_EQ(encodeConfig(back, kCompact), written);
  file_form::Config fileForm;
  ASSERT_FALSE(decodeConfig(written, fileForm));
  const std::string shown = encodeConfig(fileForm, kCompact);
  EXPECT_EQ(shown.find("ticket-keys_data"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("handoff-config-path"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("crl_pem"), std::string::npos) << shown;
  // The bracket straight after the ocsp value shows that ocsp_data is gone, and passphrase right
  // after key shows the same for cert_pem and key_pem.
  EXPECT_NE(shown.find(R"("key":"a.key","passphrase":"pw","ocsp":"/etc/a.ocsp"}])"), std::string::npos) << shown;
  EXPECT_NE(
      shown.find(R"("accept-proxy":true,"accept-proxy-from":["10.0.0.0/8","::1"],"allow":[],"crl":["/etc/ca.crl"])"),
      std::string::npos)
      << shown;
  EXPECT_NE(shown.find(R"("proxy-protocol":"v2","proxy-tlvs":["uri-san","sha256"],)"), std::string::npos) << shown;
}

// The per-client keys appear once set, after the CRL keys, in both forms, and read back; unset ones stay out.
TEST(JsonWriter, ClientRulesAreWrittenOnlyWhenSet) {
  Config c = sample();
  Tunnel& t = c.Tunnels->front();
  t.Listen.SourceDeny = std::vector<std::string>{"192.0.2.0/24"};
  t.Listen.MaxConnectionsPerClient = 8;
  t.Listen.ConnectionsPerSecondPerClient = 4;
  const std::string written = encodeConfig(c, kCompact);
  // Begins at custom and runs to the end of the listen record, so it also pins that no other
  // optional key gets in between. The same text must appear in both forms.
  const std::string expected = R"("custom":"","source-deny":["192.0.2.0/24"],"max-connections-per-client":8,)"
                               R"("connections-per-second-per-client":4},)";
  EXPECT_NE(written.find(expected), std::string::npos) << written;
  EXPECT_EQ(written.find("source-allow"), std::string::npos) << written;
  EXPECT_EQ(written.find("client-table-size"), std::string::npos) << written;
  Config back;
  ASSERT_FALSE(decodeConfig(written, back));
  EXPECT_EQ(encodeConfig(back, kCompact), written);
  file_form::Config fileForm;
  ASSERT_FALSE(decodeConfig(written, fileForm));
  EXPECT_NE(encodeConfig(fileForm, kCompact).find(expected), std::string::npos);
}

TEST(JsonWriter, IndentedLayoutsMatchTheUsualReindentShape) {
  const std::string compact = encodeConfig(sample(), kCompact);
  for (const JsonLayout& layout : {kHandOff, kDisplay}) {
    const std::string expected = nlohmann::ordered_json::parse(compact).dump(static_cast<int>(layout.indent.size()));
    EXPECT_EQ(encodeConfig(sample(), layout), expected) << "indent of " << layout.indent.size();
  }
}

struct EscapeCase {
  std::string name, text, written;
  std::string readBack;  // empty: the text itself
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapesStrings : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapesStrings, AndReadsThemBack) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(encodeJsonString(c.text), c.written);
  Config config;
  config.Group = c.text;
  Config back;
  ASSERT_FALSE(decodeConfig(encodeConfig(config, kCompact), back));
  EXPECT_EQ(back.Group, c.readBack.empty() ? c.text : c.readBack);
}

INSTANTIATE_TEST_SUITE_P(
    JsonWriter, EscapesStrings,
    ::testing::Values(EscapeCase{"plain text", "plain text", R"("plain text")"},
                      EscapeCase{"quote, backslash and slash", "\"\\/", R"("\"\\/")"},
                      EscapeCase{"line ends and tab", "\n\r\t", R"("\n\r\t")"},
                      EscapeCase{"control bytes, DEL kept", std::string("\x00\x01\b\f\x1f\x7f", 6),
                                 "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
                      EscapeCase{"HTML characters", "<a href='x'>&amp;</a>",
                                 R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
                      EscapeCase{"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa",
                                 "\"\\u2028\\u2029\xe2\x80\xaa\""},
                      EscapeCase{"UTF-8 letters kept", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
                      EscapeCase{"invalid UTF-8 replaced",
                                 "a\xff"
                                 "b\xe2\x82",
                                 R"("a\ufffdb\ufffd\ufffd")",
                                 "a\xef\xbf\xbd"
                                 "b\xef\xbf\xbd\xef\xbf\xbd"}),
    test::ByCaseName());

TEST(JsonWriter, RoundTripsThroughTheDecoder) {
  for (const JsonLayout& layout : {kCompact, kHandOff, kDisplay}) {
    const std::string written = encodeConfig(sample(), layout);
    Config back;
    ASSERT_FALSE(decodeConfig(written, back));
    EXPECT_EQ(encodeConfig(back, layout), written);
  }
  // Absent and empty lists stay apart.
  for (const char* json : {R"({"user":"","group":"","tunnels":null})", R"({"user":"","group":"","tunnels":[]})"}) {
    Config back;
    ASSERT_FALSE(decodeConfig(json, back));
    // The literals must have the writer's own key order and spacing, because the output is
    // compared with them as text.
    EXPECT_EQ(encodeConfig(back, kCompact), json);
  }
}

}  // namespace
}  // namespace ferrygate
