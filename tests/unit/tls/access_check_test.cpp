// SPDX-License-Identifier: BSD-2-Clause
#include "tls/access_check.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/certs.h"

namespace ferrygate {
namespace {

using X509Owned = std::unique_ptr<X509, decltype(&X509_free)>;

// A client certificate with a name of each kind a rule can ask for.
struct Client {
  test::TempDir dir;
  // Stays null if the PEM cannot be read, which the test checks before using it.
  X509Owned cert{nullptr, X509_free};
  Client() {
    const test::CertFiles files = test::CertMaker(dir).selfSigned("client", {.commonName = "alice",
                                                                             .dnsNames = {"Web.Example.Org"},
                                                                             .organizationalUnit = "payments",
                                                                             .uris = {"spiffe://example.org/web"},
                                                                             .emails = {"alice@example.org"}});
    const std::string pem = files.certPem();
    // The BIO reads the bytes of `pem` in place, so `pem` has to outlive it. The parsed
    // certificate holds its own data and needs neither afterwards.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
};

// The certificate is made on the first call and shared by the cases; callers borrow the pointer
// and must not free it.
X509* client() {
  static const Client made;
  return made.cert.get();
}

struct RuleCase {
  const char* name;
  std::vector<std::string> rules;
  // Index into `rules`, or nullopt when none admits the certificate.
  std::optional<size_t> admitting;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class AdmittingRule : public testing::TestWithParam<RuleCase> {};

// The admitting rule is the first that matches, and a certificate is allowed exactly when there is one (or
// there are no rules).
TEST_P(AdmittingRule, IsTheFirstThatMatches) {
  ASSERT_NE(client(), nullptr);
  Result<std::vector<AccessRule>> rules = parseAccessRules(GetParam().rules, "allow");
  ASSERT_TRUE(rules) << rules.error().text;
  EXPECT_EQ(admittingRule(client(), rules.value()), GetParam().admitting);
  // The optional counts as true when it holds a value, so an admitting rule at index 0 still means
  // allowed.
  EXPECT_EQ(certificateAllowed(client(), rules.value()), GetParam().rules.empty() || GetParam().admitting);
}

// In FirstOfTwoMatching, ou:sales fails against "payments", then the dns and email rules both fit,
// so the answer is 1. That dns rule is lower case while the certificate says Web.Example.Org, so
// case must not matter.
INSTANTIATE_TEST_SUITE_P(
    Table, AdmittingRule,
    testing::Values(RuleCase{"NoRules", {}, std::nullopt}, RuleCase{"OnlyRule", {"cn:alice"}, 0},
                    RuleCase{"NoneMatches", {"cn:bob", "uri:spiffe://example.org/db"}, std::nullopt},
                    RuleCase{"SecondMatches", {"cn:bob", "uri:spiffe://example.org/web"}, 1},
                    RuleCase{"FirstOfTwoMatching", {"ou:sales", "dns:web.example.org", "email:alice@example.org"}, 1},
                    RuleCase{"LastMatches", {"cn:bob", "ou:sales", "ou:payments"}, 2}),
    test::ByCaseName());

}  // namespace
}  // namespace ferrygate
