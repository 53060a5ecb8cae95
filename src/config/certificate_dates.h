// SPDX-License-Identifier: BSD-2-Clause
// config/certificate_dates.h — how long each certificate of a PEM text is still valid, for the
// configuration check's expiry findings.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace ferrygate {

struct CertificateDates {
  std::string subject;   // "CN=leaf.test"
  std::string notAfter;  // "2031-05-01 12:00:00 UTC"
  int64_t secondsLeft;   // until notAfter, from `now`; negative once it has passed
  bool notYetValid;      // notBefore lies after `now`
};

// The dates of every certificate of `pem` (its "CERTIFICATE" blocks, in order) at the time `now`.
std::vector<CertificateDates> certificateDates(std::string_view pem, std::time_t now);

}  // namespace ferrygate
