// SPDX-License-Identifier: BSD-2-Clause
#include "config/custom.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace ferrygate {
namespace {

using Protos = std::vector<std::string>;
using Ids = std::vector<uint16_t>;

// Checks applyCustom, which reads "key: value" entries separated by ";" into a CustomSettings. One
// table pairs accepted texts with the settings they produce, another pairs rejected texts with the
// exact error, and single tests cover what remains after an error and the list of cipher suites.
// The accepted rows rely on this comparison, so a field added to the settings must be added here
// too, or a wrong value in it goes unnoticed.
bool operator==(const CustomSettings& a, const CustomSettings& b) {
  return a.minVersion == b.minVersion && a.maxVersion == b.maxVersion && a.nextProtos == b.nextProtos &&
         a.cipherSuites == b.cipherSuites && a.curvePreferences == b.curvePreferences &&
         a.sessionTicketsDisabled == b.sessionTicketsDisabled &&
         a.dynamicRecordSizingDisabled == b.dynamicRecordSizingDisabled;
}

// Starts from default settings and applies one edit, so a row names only the fields that its text
// changes. The parameter is a plain function pointer, which means the lambdas passed in cannot
// capture anything.
CustomSettings with(void (*set)(CustomSettings&)) {
  CustomSettings s;
  set(s);
  return s;
}

struct AcceptedCase {
  std::string text;
  CustomSettings want;
};

void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class AcceptedTexts : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedTexts, Case) {
  const AcceptedCase& c = GetParam();
  CustomSettings got;
  // An empty optional means success. The settings are written into got, which starts at its
  // defaults.
  EXPECT_EQ(applyCustom(c.text, got), std::nullopt) << c.text;
  EXPECT_TRUE(got == c.want) << c.text;
}

// Blank entries and entries without a colon are passed over without an error. Keys match in any
// letter case, and a later entry for the same key replaces the earlier one, even for lists. An
// empty "nextProtos:" gives a list with one empty string, which is not the same as leaving the key
// out. Versions are stored as TLS protocol numbers, from 0x0300 for ssl3.0 to 0x0304 for tls1.3.
const AcceptedCase kAcceptedCases[] = {
    {"", {}},
    {" ; ;;\t; ", {}},
    {"bareword", {}},
    {"bareword; minVersion: tls1.1", with([](CustomSettings& s) { s.minVersion = 0x0302; })},
    {"  MinVersion \t:  TLS1.2 ", with([](CustomSettings& s) { s.minVersion = 0x0303; })},
    {"maxversion:ssl3.0", with([](CustomSettings& s) { s.maxVersion = 0x0300; })},
    {"maxVersion: tls1.0; MAXVERSION: tls1.3", with([](CustomSettings& s) { s.maxVersion = 0x0304; })},
    {"minVersion: tls1.3; maxVersion: tls1.0", with([](CustomSettings& s) {
       // A minimum above the maximum is accepted, since the two are stored without being compared.
       s.minVersion = 0x0304;
       s.maxVersion = 0x0301;
     })},
    // Unicode white space (U+3000, U+00A0) is trimmed like ASCII blanks.
    {"\xe3\x80\x80minversion\xc2\xa0: tls1.0\xe3\x80\x80", with([](CustomSettings& s) { s.minVersion = 0x0301; })},
    {"nextProtos: h2 , HTTP/1.1", with([](CustomSettings& s) {
       s.nextProtos = Protos{"h2", "HTTP/1.1"};
     })},
    {"nextProtos:", with([](CustomSettings& s) { s.nextProtos = Protos{""}; })},
    {"nextProtos: a,,b:c", with([](CustomSettings& s) {
       // Only the first colon ends the key, so "b:c" keeps its own. The empty part between the two
       // commas stays as an empty name.
       s.nextProtos = Protos{"a", "", "b:c"};
     })},
    {"nextProtos: a; nextProtos: b", with([](CustomSettings& s) { s.nextProtos = Protos{"b"}; })},
    {"CipherSuites: ECDHE_RSA-AES_128_GCM_SHA256, rsa-rc4_128_sha ,ecdhe_rsa-aes_128_gcm_sha256",
     with([](CustomSettings& s) {
       // Suite names match in any letter case, and the order and duplicates of the text are kept,
       // so 0xc02f appears twice.
       s.cipherSuites = Ids{0xc02f, 0x0005, 0xc02f};
     })},
    {"cipherSuites: rsa-aes_128_cbc_sha; cipherSuites: ecdhe_ecdsa-chacha20_poly1305_sha256",
     with([](CustomSettings& s) { s.cipherSuites = Ids{0xcca9}; })},
    {"curvePreferences: P256, x25519 ,p384,P521,p256", with([](CustomSettings& s) {
       // The numbers are the TLS group ids: 23, 24 and 25 for P256, P384 and P521, and 29 for
       // x25519. The repeated p256 adds 23 a second time.
       s.curvePreferences = Ids{23, 29, 24, 25, 23};
     })},
    {"sessionTicketsDisabled: true", with([](CustomSettings& s) { s.sessionTicketsDisabled = true; })},
    {"sessionTicketsDisabled: true; sessionticketsdisabled: false", {}},
    {"DynamicRecordSizingDisabled:true;", with([](CustomSettings& s) { s.dynamicRecordSizingDisabled = true; })},
};

INSTANTIATE_TEST_SUITE_P(ApplyCustom, AcceptedTexts, ::testing::ValuesIn(kAcceptedCases),
                         [](const ::testing::TestParamInfo<AcceptedCase>& p) {
                           return test::caseName(p.index, p.param.text);
                         });

struct ErrorCase {
  std::string text, error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class ErrorTexts : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTexts, Case) {
  const ErrorCase& c = GetParam();
  CustomSettings got;
  const auto error = applyCustom(c.text, got);
  // The next line reads through error, so the test must stop here when there is none.
  ASSERT_TRUE(error.has_value()) << c.text;
  EXPECT_EQ(error->text, c.error) << c.text;
}

// A message uses the setting's fixed spelling, not the one typed: MINVERSION is reported as
// minVersion and curvePreferences as CurvePreferences. For a list only the failing item is shown,
// lower-cased for a cipher suite and as typed for a curve. Boolean values are case-sensitive, so
// TRUE is refused. An unknown key is shown trimmed and lower-cased, and the first bad entry
// decides the error even if a later one is bad too.
const ErrorCase kErrorCases[] = {
    {"maxVersion: TLS9", "Invalid custom setting: \"maxVersion: TLS9\""},
    {"maxversion: tls1", "Invalid custom setting: \"maxVersion: tls1\""},
    {"MINVERSION:  Tls1.2:x ", "Invalid custom setting: \"minVersion: Tls1.2:x\""},
    {"minVersion:", "Invalid custom setting: \"minVersion: \""},
    {"minVersion: tls1.20", "Invalid custom setting: \"minVersion: tls1.20\""},
    {"cipherSuites: RSA-AES_128_CBC_SHA, TLS_AES_128_GCM_SHA256",
     "Invalid custom setting: \"cipherSuites: tls_aes_128_gcm_sha256\""},
    {"cipherSuites:", "Invalid custom setting: \"cipherSuites: \""},
    {"cipherSuites: rsa-aes_128_cbc_sha,,rsa-aes_256_cbc_sha", "Invalid custom setting: \"cipherSuites: \""},
    {"curvePreferences: P256, X448", "Invalid custom setting: \"CurvePreferences: X448\""},
    {"curvePreferences: p256,", "Invalid custom setting: \"CurvePreferences: \""},
    {"sessionTicketsDisabled: TRUE", "Invalid custom setting: \"SessionTicketsDisabled: TRUE\""},
    {"sessionTicketsDisabled:", "Invalid custom setting: \"SessionTicketsDisabled: \""},
    {"dynamicRecordSizingDisabled:  yes ", "Invalid custom setting: \"DynamicRecordSizingDisabled: yes\""},
    {": tls1.2", "Unknown custom setting: \"\""},
    {" \t : x", "Unknown custom setting: \"\""},
    {" Max Version : tls1.2", "Unknown custom setting: \"max version\""},
    {"minVersion: tls1.2; ServerName: x; maxVersion: bad", "Unknown custom setting: \"servername\""},
    // The key is lower-cased by the Unicode mapping, whatever the script.
    {"\xc6\x81x: 1", "Unknown custom setting: \"\xc9\x93x\""},                                // U+0181
    {"\xe2\x92\xb6NY: 1", "Unknown custom setting: \"\xe2\x93\x90ny\""},                      // U+24B6
    {"\xe1\x8e\xa0\xe1\xb2\x90: 1", "Unknown custom setting: \"\xea\xad\xb0\xe1\x83\x90\""},  // Cherokee, Georgian
    {"\xf0\x90\x90\x80\xc4\xb0: 1", "Unknown custom setting: \"\xf0\x90\x90\xa8i\""},         // Deseret, U+0130
};

INSTANTIATE_TEST_SUITE_P(ApplyCustom, ErrorTexts, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& p) {
                           return test::caseName(p.index, p.param.text);
                         });

TEST(ApplyCustom, EntriesBeforeTheErrorHaveTakenEffect) {
  CustomSettings got;
  // The third of the four entries fails. The two before it stay applied, the one after it is not
  // reached, and so maxVersion keeps its default of 0.
  ASSERT_TRUE(applyCustom("minVersion: tls1.2; nextProtos: h2; curvePreferences: p999; maxVersion: tls1.2", got));
  EXPECT_EQ(got.minVersion, 0x0303);
  EXPECT_EQ(got.nextProtos, Protos{"h2"});
  EXPECT_EQ(got.maxVersion, 0);
  EXPECT_FALSE(got.curvePreferences.has_value());
}

TEST(CipherSuiteIds, TwentyTwoRowsInFillOrder) {
  const auto& table = cipherSuiteIds();
  ASSERT_EQ(table.size(), 22u);
  EXPECT_EQ(table.front().name, "rsa-rc4_128_sha");
  EXPECT_EQ(table.front().id, 0x0005);
  // Rows 16 and 17 pin the order in the middle of the table, as the first and last rows do at its
  // ends.
  EXPECT_EQ(table[16].name, "ecdhe_rsa-aes_128_gcm_sha256");
  EXPECT_EQ(table[17].id, 0xc02b);
  EXPECT_EQ(table.back().name, "ecdhe_ecdsa-chacha20_poly1305_sha256");
  EXPECT_EQ(table.back().id, 0xcca9);
  // Looking each name up again also shows that no two rows share a name with different ids.
  for (const auto& row : table) EXPECT_EQ(cipherSuiteId(row.name), row.id) << row.name;
  // This lookup wants the exact lower-case name, unlike a custom text, where a suite may be
  // written in any letter case.
  EXPECT_EQ(cipherSuiteId("RSA-RC4_128_SHA"), std::nullopt);
}

}  // namespace
}  // namespace ferrygate
