// SPDX-License-Identifier: BSD-2-Clause
// base/c_names.h — names handed to C interfaces (user and group databases, file names, host names), which
// end a text at its first NUL byte: such a name would quietly stand for another.
#pragma once
#include <string_view>

#include "base/error.h"

namespace ferrygate {

// None when `name` holds no NUL byte; else the error `<what> "<name quoted>" holds a NUL byte`,
// e.g. `user name "nobody\x00x" holds a NUL byte`.
MaybeError checkNoNul(std::string_view what, std::string_view name);

}  // namespace ferrygate
