// SPDX-License-Identifier: BSD-2-Clause
#include "proxy/certificate_fields.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/certs.h"

namespace ferrygate {
namespace {

using X509Owned = std::unique_ptr<X509, decltype(&X509_free)>;

// BIO_new_mem_buf reads from `pem` without copying it, so the text must outlive the BIO; being
// declared first, it is destroyed last. The result is null if the text does not parse, which the
// test checks before using the certificate.
X509Owned readCert(const test::CertFiles& files) {
  const std::string pem = files.certPem();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Owned(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

// A workload's certificate with names of both kinds, and one with a subject alone.
struct Certs {
  test::TempDir dir;
  // A unique_ptr whose deleter is a function pointer has no default constructor, hence the
  // explicit null and deleter until the constructor body fills both.
  X509Owned named{nullptr, X509_free}, bare{nullptr, X509_free};
  Certs() {
    const test::CertMaker make(dir);
    named = readCert(make.selfSigned(
        "named", {.commonName = "web", .dnsNames = {"Web.Example.Org"}, .uris = {"spiffe://example.org/web"}}));
    bare = readCert(make.selfSigned("bare", {.commonName = "web"}));
  }
};

// Made once, at the first use, and shared by all rows after that, so a test must leave the
// certificates unchanged.
const Certs& certs() {
  static const Certs made;
  return made;
}

struct FieldsCase {
  const char* name;
  std::vector<std::string> fields, allow;
  bool bare;  // the certificate without alternative names
  std::vector<std::string> uris, dns;
  std::string rule;
};

void PrintTo(const FieldsCase& c, std::ostream* os) { *os << c.name; }

class CertificateFieldsOf : public testing::TestWithParam<FieldsCase> {};

// Only the chosen facts are gathered; names as the certificate encodes them, the rule as the configuration
// writes it (a DNS rule is compared in lower case, but passed on as written).
TEST_P(CertificateFieldsOf, GatherOnlyTheChosenFacts) {
  const FieldsCase& c = GetParam();
  Tunnel record;
  record.Connect.ProxyTlvs = c.fields;
  record.Listen.Allow = c.allow;
  // The work has two steps: forTunnel takes the choice of facts and the allow rules from the
  // tunnel's record, and addTo then applies them to one certificate.
  Result<CertificateFields> chosen = CertificateFields::forTunnel(record);
  ASSERT_TRUE(chosen) << chosen.error().text;
  X509* cert = (c.bare ? certs().bare : certs().named).get();
  ASSERT_NE(cert, nullptr);
  ProxyTlsFacts facts;
  chosen.value().addTo(facts, cert);
  EXPECT_EQ(facts.uriNames, c.uris);
  EXPECT_EQ(facts.dnsNames, c.dns);
  EXPECT_EQ(facts.allowRule, c.rule);
  const bool digest = std::find(c.fields.begin(), c.fields.end(), "sha256") != c.fields.end();
  // The digest and the encoding differ with each generated certificate, so only their sizes are
  // compared: a SHA-256 digest has 32 bytes.
  EXPECT_EQ(facts.sha256.size(), digest ? 32u : 0u);
  const bool der = std::find(c.fields.begin(), c.fields.end(), "cert") != c.fields.end();
  // With a null output pointer i2d_X509 writes nothing and returns the length of the encoding.
  EXPECT_EQ(facts.der.size(), der ? static_cast<size_t>(i2d_X509(cert, nullptr)) : 0u);
}

// NothingChosen has a rule that matches, yet reports none because "allow-rule" is not among its
// fields. In RuleAsWritten the first rule fails and the second matches Web.Example.Org despite the
// case, so the second is reported in its own spelling.
INSTANTIATE_TEST_SUITE_P(
    Table, CertificateFieldsOf,
    testing::Values(
        FieldsCase{"NothingChosen", {}, {"cn:web"}, false, {}, {}, ""},
        FieldsCase{
            "NamesAsEncoded", {"uri-san", "dns-san"}, {}, false, {"spiffe://example.org/web"}, {"Web.Example.Org"}, ""},
        FieldsCase{"UrisAlone", {"uri-san"}, {}, false, {"spiffe://example.org/web"}, {}, ""},
        FieldsCase{"NoNamesToGive", {"uri-san", "dns-san"}, {}, true, {}, {}, ""},
        FieldsCase{"DigestAndCertificate", {"sha256", "cert"}, {}, false, {}, {}, ""},
        FieldsCase{"RuleAsWritten",
                   {"allow-rule"},
                   {"cn:nobody", "dns:WEB.example.org"},
                   false,
                   {},
                   {},
                   "dns:WEB.example.org"},
        FieldsCase{"NoRuleMatches", {"allow-rule"}, {"cn:nobody"}, false, {}, {}, ""}),
    test::ByCaseName());

}  // namespace
}  // namespace ferrygate
