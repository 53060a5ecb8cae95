// base/files.h — whole-file reads of configuration-like files: the status is taken following links, a
// directory is refused, and "/dev/fd/N" is read through descriptor N itself.
#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrygate {

// The whole content of the file at `path`. A directory gives "<path> isn't a file"; failures of the system
// keep their errno (so a missing file is Error::isNotFound). "/dev/fd/N" names this process's descriptor N
// and is read from its start through the descriptor, so it works where no /dev/fd file system is mounted.
Result<std::string> readFileText(const std::string& path);

// The descriptor a "/dev/fd/N" path names, or -1 for any other path.
int namedDescriptor(std::string_view path);

}  // namespace ferrygate
