// SPDX-License-Identifier: BSD-2-Clause
#include "config/ossl.h"

#include <openssl/err.h>

namespace ferrygate {

Error opensslError(const std::string& what) {
  const unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return Error{reason ? what + ": " + reason : what};
}

}  // namespace ferrygate
