// SPDX-License-Identifier: BSD-2-Clause
#include "config/crl.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

namespace ferrygate {

namespace {

// Reads CRLs from PEM text or a DER file and writes them as PEM. crlFileAsPem() tries crlsOf()
// first, then DER, and hands the result to pemOf(); anyStale() goes through crlsOf() alone, so it
// needs PEM text.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr readBio(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string pemOf(const std::vector<X509CrlRef>& crls) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return {};
  for (const X509CrlRef& crl : crls) PEM_write_bio_X509_CRL(out.get(), crl.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace

std::vector<X509CrlRef> crlsOf(std::string_view pemText) {
  std::vector<X509CrlRef> crls;
  BioPtr in = readBio(pemText);
  while (in) {
    X509_CRL* crl = PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr);
    // The end of the text and an unreadable block both give null; the CRLs read before it are
    // kept.
    if (crl == nullptr) break;
    crls.emplace_back(crl);
  }
  ERR_clear_error();
  return crls;
}

Result<std::string> crlFileAsPem(std::string_view fileText) {
  std::vector<X509CrlRef> crls = crlsOf(fileText);
  if (crls.empty()) {
    // d2i_X509_CRL advances the pointer it is given, so it gets a local one.
    const auto* der = reinterpret_cast<const unsigned char*>(fileText.data());
    if (X509_CRL* crl = d2i_X509_CRL(nullptr, &der, static_cast<long>(fileText.size()))) crls.emplace_back(crl);
    ERR_clear_error();
  }
  if (crls.empty()) return Error{"no certificate revocation list in PEM or DER form"};
  return pemOf(crls);
}

bool anyStale(std::string_view pemText, std::time_t now) {
  for (const X509CrlRef& crl : crlsOf(pemText)) {
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
    // nextUpdate is optional, and a CRL without it is not counted as stale. X509_cmp_time gives -1
    // for a date equal to `now` too, and 0 for one it cannot read, which is not stale either.
    if (next != nullptr && X509_cmp_time(next, &now) < 0) return true;
  }
  return false;
}

}  // namespace ferrygate
