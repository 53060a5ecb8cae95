// SPDX-License-Identifier: BSD-2-Clause
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace ferrygate {

Error systemError(const std::string& op, const std::string& object, int errnum) {
  std::string text = op;
  if (!object.empty()) text += " " + object;
  text += ": " + toLowerAscii(std::strerror(errnum));
  return Error{text, errnum};
}

}  // namespace ferrygate
