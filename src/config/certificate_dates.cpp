// SPDX-License-Identifier: BSD-2-Clause
#include "config/certificate_dates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "config/pem.h"

namespace ferrygate {
namespace {

// Lists the certificates that caCertificates() finds in a PEM text, each with its subject, expiry
// date, seconds left and whether its validity has yet to begin, all measured against the one `now`
// the caller passes.
std::string subjectText(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return {};
  X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(size > 0 ? size : 0));
  BIO_free(out);
  return text;
}

std::string timeText(const ASN1_TIME* when) {
  struct tm parts {};
  if (ASN1_TIME_to_tm(when, &parts) != 1) return "an unreadable date";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// Seconds from `now` to `when`; negative when `when` has passed.
int64_t secondsUntil(const ASN1_TIME* when, std::time_t now) {
  ASN1_TIME* start = ASN1_TIME_set(nullptr, now);
  int days = 0, seconds = 0;
  const bool ok = start != nullptr && ASN1_TIME_diff(&days, &seconds, start, when) == 1;
  ASN1_TIME_free(start);
  // Days and seconds carry the same sign: 36 hours ahead gives 1 day and 43200 s, so 129600, and
  // 36 hours past gives -129600. A failed conversion counts as 0, which also leaves notYetValid
  // false.
  return ok ? int64_t{days} * 86400 + seconds : 0;
}

}  // namespace

std::vector<CertificateDates> certificateDates(std::string_view pem, std::time_t now) {
  std::vector<CertificateDates> dates;
  for (const X509Ref& cert : caCertificates(pem)) {
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
    dates.push_back({subjectText(cert.get()), timeText(notAfter), secondsUntil(notAfter, now),
                     secondsUntil(X509_get0_notBefore(cert.get()), now) > 0});
  }
  // The OpenSSL error queue belongs to the thread, so entries left here could be taken for a later
  // call's failure.
  ERR_clear_error();
  return dates;
}

}  // namespace ferrygate
