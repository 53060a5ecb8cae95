// SPDX-License-Identifier: BSD-2-Clause
#include "app/executable.h"

#include "base/paths.h"
#include "base/process.h"

namespace ferrygate {

Result<std::string> locateExecutable(const std::string& word) {
  const Result<std::string> found = lookPath(word);
  if (!found) return found.error();
  // A bare name matched through a relative PATH element would run whatever the working directory holds.
  if (word.find('/') == std::string::npos && !isAbsPath(found.value())) {
    return Error{"exec: \"" + word + "\": cannot run executable found relative to current directory"};
  }
  return absPath(found.value());
}

}  // namespace ferrygate
