// SPDX-License-Identifier: BSD-2-Clause
#include "config/ossl.h"

#include <openssl/err.h>

#include <ctime>

namespace ferrygate {

// Turns OpenSSL's queued errors and ASN.1 times into plain values.
Error opensslError(const std::string& what) {
  const unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return Error{reason ? what + ": " + reason : what};
}

int64_t unixSeconds(const ASN1_TIME* time) {
  std::tm parts{};
  // ASN1_TIME_to_tm would give the current time for null, so null is caught first.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  // The parts are in GMT; mktime would shift them by the local zone.
  return static_cast<int64_t>(timegm(&parts));
}

}  // namespace ferrygate
