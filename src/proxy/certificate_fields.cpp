// SPDX-License-Identifier: BSD-2-Clause
#include "proxy/certificate_fields.h"

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

#include "tls/access_check.h"

namespace ferrygate {

namespace {

// Picks out the facts of a client's certificate that a tunnel is set to pass on. forTunnel reads
// the choice from the configuration, and addTo then applies it to one certificate after another
// without changing the object. A digest or encoding that cannot be made comes back empty, and
// proxyTlsTlvs leaves empty facts out of the header.
struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

// URIs and DNS names are IA5 strings: passed on as they are encoded.
void addAltNames(X509* cert, std::vector<std::string>* uris, std::vector<std::string>* dns) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // Null when the certificate has no such extension or it cannot be decoded: no names are added.
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    int type = 0;
    const auto* text =
        static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names.get(), i), &type));
    // `text` is not touched until the type is known to be one of the string kinds. Other kinds,
    // such as IP addresses, and kinds that were not chosen are skipped.
    std::vector<std::string>* into = type == GEN_URI ? uris : type == GEN_DNS ? dns : nullptr;
    if (into == nullptr) continue;
    // Copied by length, so a zero byte inside a name does not cut it short.
    into->emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<size_t>(ASN1_STRING_length(text)));
  }
}

std::string sha256Of(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string derOf(X509* cert) {
  const int length = i2d_X509(cert, nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<size_t>(length), '\0');
  // The second call moves the pointer it is given past the bytes it wrote, so it gets a separate
  // one.
  auto* at = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &at) != length) return {};
  return der;
}

}  // namespace

Result<CertificateFields> CertificateFields::forTunnel(const Tunnel& record) {
  Result<ProxyFields> chosen = parseProxyFields(record.Connect.ProxyTlvs);
  if (!chosen) return chosen.error();
  CertificateFields fields;
  fields.chosen_ = chosen.value();
  // Without the admitting rule among the choices, the allow list is not parsed here and cannot
  // cause an error.
  if (!fields.chosen_.allowRule) return fields;
  Result<std::vector<AccessRule>> allow = parseAccessRules(record.Listen.Allow, "allow");
  if (!allow) return allow.error();
  fields.allow_ = std::move(allow.value());
  // Rule i here is the text of allow_[i]: addTo finds the rule's index in one list and reads the
  // other with it.
  if (record.Listen.Allow) fields.allowWritten_ = *record.Listen.Allow;
  return fields;
}

void CertificateFields::addTo(ProxyTlsFacts& facts, X509* cert) const {
  if (chosen_.uriSans || chosen_.dnsSans)
    addAltNames(cert, chosen_.uriSans ? &facts.uriNames : nullptr, chosen_.dnsSans ? &facts.dnsNames : nullptr);
  if (chosen_.sha256) facts.sha256 = sha256Of(cert);
  if (chosen_.cert) facts.der = derOf(cert);
  if (!chosen_.allowRule) return;
  if (const std::optional<size_t> rule = admittingRule(cert, allow_)) facts.allowRule = allowWritten_[*rule];
}

}  // namespace ferrygate
