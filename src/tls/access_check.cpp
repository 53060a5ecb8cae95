// SPDX-License-Identifier: BSD-2-Clause
#include "tls/access_check.h"

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/text.h"

namespace ferrygate {

namespace {

std::string_view bytesOf(const ASN1_STRING* text) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)), static_cast<size_t>(ASN1_STRING_length(text))};
}

// How the subject's entries of one kind must match: one of them (units), or every one and at least one
// (common names: a certificate that adds a second name must not pass on the first).
enum class SubjectMatch { any, every };

// Subject entries in UTF-8, whatever string type the certificate used; one that cannot be read matches
// nothing.
bool subjectHas(X509* cert, int nid, const std::string& wanted, SubjectMatch match) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  bool found = false;
  for (int at = X509_NAME_get_index_by_NID(subject, nid, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(subject, nid, at)) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    const bool same =
        length >= 0 && std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)) == wanted;
    OPENSSL_free(utf8);
    if (same && match == SubjectMatch::any) return true;
    if (!same && match == SubjectMatch::every) return false;
    found = found || same;
  }
  return found;
}

struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// DNS names, URIs and e-mail addresses are IA5 strings: compared as they are encoded, except that DNS
// names ignore ASCII case, as the DNS does (the rule's text is lower case already).
bool altNameHas(X509* cert, int type, const std::string& wanted) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    int found = 0;
    const auto* text = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &found));
    if (found != type) continue;
    if (type == GEN_DNS ? toLowerAscii(bytesOf(text)) == wanted : bytesOf(text) == wanted) return true;
  }
  return false;
}

bool ruleMatches(X509* cert, const AccessRule& rule) {
  switch (rule.field) {
    case RuleField::commonName: return subjectHas(cert, NID_commonName, rule.text, SubjectMatch::every);
    case RuleField::unit: return subjectHas(cert, NID_organizationalUnitName, rule.text, SubjectMatch::any);
    case RuleField::dnsName: return altNameHas(cert, GEN_DNS, rule.text);
    case RuleField::uri: return altNameHas(cert, GEN_URI, rule.text);
    case RuleField::email: return altNameHas(cert, GEN_EMAIL, rule.text);
  }
  return false;
}

}  // namespace

std::optional<size_t> admittingRule(X509* cert, const std::vector<AccessRule>& rules) {
  const auto found =
      std::find_if(rules.begin(), rules.end(), [cert](const AccessRule& rule) { return ruleMatches(cert, rule); });
  if (found == rules.end()) return std::nullopt;
  return static_cast<size_t>(found - rules.begin());
}

bool certificateAllowed(X509* cert, const std::vector<AccessRule>& rules) {
  return rules.empty() || admittingRule(cert, rules).has_value();
}

}  // namespace ferrygate
