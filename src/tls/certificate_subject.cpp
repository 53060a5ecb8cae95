// SPDX-License-Identifier: BSD-2-Clause
#include "tls/certificate_subject.h"

#include <openssl/bio.h>

#include <memory>

namespace ferrygate {

// Prints X.509 names as text through a memory BIO; a certificate's subject takes the same path as
// any other name.
std::string subjectText(const X509* cert) { return nameText(X509_get_subject_name(cert)); }

std::string nameText(const X509_NAME* name) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
  char* data = nullptr;
  // The BIO owns these bytes and they carry no terminating NUL, so they are copied by length
  // before it is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace ferrygate
