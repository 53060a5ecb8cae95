// SPDX-License-Identifier: BSD-2-Clause
#include "base/c_names.h"

#include <string>

#include "base/format.h"

namespace ferrygate {

MaybeError checkNoNul(std::string_view what, std::string_view name) {
  if (name.find('\0') == std::string_view::npos) return std::nullopt;
  return Error{std::string(what) + " " + quote(name) + " holds a NUL byte"};
}

}  // namespace ferrygate
