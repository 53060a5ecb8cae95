// SPDX-License-Identifier: BSD-2-Clause
// app/executable.h — locates this program's executable from the first command-line word, so that the
// daemon process runs the very same program.
#pragma once
#include <string>

#include "base/error.h"

namespace ferrygate {

// A word holding "/" is used as it is; a bare name is searched in PATH, and refused when the match comes
// through a relative PATH element (an empty element is the current directory). The result is absolute.
// (ExecDir in config/lookup.h finds the configuration beside the executable by a plain PATH lookup.)
Result<std::string> locateExecutable(const std::string& word);

}  // namespace ferrygate
