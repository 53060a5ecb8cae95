#include "app/executable.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/paths.h"
#include "base/text.h"

namespace ferrygate {

namespace {

MaybeError checkExecutable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return SystemError("exec", path, EACCES);
  return std::nullopt;
}

}  // namespace

Result<std::string> LocateExecutable(const std::string& word) {
  if (word.find('/') != std::string::npos) {
    if (auto error = checkExecutable(word)) return *error;
    return AbsPath(word);
  }
  const char* pathVariable = std::getenv("PATH");
  for (std::string_view dir : Split(pathVariable != nullptr ? pathVariable : "", ':')) {
    const std::string directory = dir.empty() ? "." : std::string(dir);
    const std::string candidate = directory + "/" + word;
    if (checkExecutable(candidate)) continue;
    if (!IsAbsPath(directory)) {
      return Error{"exec: \"" + word + "\": cannot run executable found relative to current directory"};
    }
    return AbsPath(candidate);
  }
  return Error{"exec: \"" + word + "\": executable file not found in $PATH"};
}

}  // namespace ferrygate
