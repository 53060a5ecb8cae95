// SPDX-License-Identifier: BSD-2-Clause
// config/preprocess.h — turns a configuration file with comment, include and continuation lines into
// plain JSON text, testing each line's first byte against the text before it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrygate {

// `path` is the file's path as the caller knows it: it serves include lines and messages. Included files
// nest at most 32 deep, and an include of a file that is already being read is an error, not a loop; the
// result, over all included files, holds at most kMaxFileBytes. The name of every file an include line
// names (also one that failed) is added to `includedFiles` when given.
Result<std::string> PreprocessJson(std::string_view text, const std::string& path,
                                   std::vector<std::string>* includedFiles = nullptr);

// One of the five delimiter messages when `line` cannot follow `previous`; none otherwise.
MaybeError checkJsonError(std::string_view previous, std::string_view line, const std::string& path, int lineNumber);

}  // namespace ferrygate
