// SPDX-License-Identifier: BSD-2-Clause
// base/paths.h — lexical handling of slash-separated paths (no file-system access) and the working directory.
#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrygate {

// Shortest equivalent path by text alone: repeated slashes collapsed, "." removed, ".." resolved against
// the element before it ("/.." stays "/"); an empty result is ".".
std::string cleanPath(std::string_view path);
// Joins with "/" and cleans; empty elements are skipped, so an empty directory gives the bare name.
std::string joinPath(std::string_view dir, std::string_view name);
// The path without its last element, cleaned; "." when there is no "/".
std::string dirPath(std::string_view path);
// The last element of the path.
std::string baseName(std::string_view path);
bool isAbsPath(std::string_view path);
// Joins a relative path to the working directory and cleans the result.
Result<std::string> absPath(std::string_view path);

}  // namespace ferrygate
