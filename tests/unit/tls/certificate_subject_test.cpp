// SPDX-License-Identifier: BSD-2-Clause
// The subject text the log and the metrics both show: RFC 2253, with characters beyond ASCII kept as UTF-8
// and the RFC's special characters escaped.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>

#include "tls/certificate_subject.h"

namespace ferrygate {
namespace {

using X509Owned = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate whose subject has the given UTF-8 entries, in order; not signed, as only its name is read.
X509Owned withSubject(std::initializer_list<std::pair<const char*, const char*>> entries) {
  X509Owned cert(X509_new(), X509_free);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : entries) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  }
  return cert;
}

TEST(CertificateSubject, IsRfc2253WithUtf8Kept) {
  struct Case {
    X509Owned cert;
    std::string text;
  };
  Case cases[] = {
      {withSubject({{"O", "Example"}, {"CN", "localhost"}}), "CN=localhost,O=Example"},
      {withSubject({{"CN", "Zürich Straße"}}), "CN=Zürich Straße"},
      {withSubject({{"CN", "東京"}, {"OU", "ops"}}), "OU=ops,CN=東京"},
      {withSubject({{"CN", "a,b+c"}}), "CN=a\\,b\\+c"},
  };
  for (const Case& c : cases) EXPECT_EQ(subjectText(c.cert.get()), c.text);
}

}  // namespace
}  // namespace ferrygate
