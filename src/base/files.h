// SPDX-License-Identifier: BSD-2-Clause
// base/files.h — whole-file reads of configuration-like files: the status is taken following links, a
// directory is refused, only the kinds of file the caller accepts are opened, the size is bounded, and
// "/dev/fd/N" is read through descriptor N itself.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrygate {

// What a read accepts. A device (such as /dev/zero) never ends, and a FIFO without a writer would block:
// certificate and key files must be regular files, while a configuration may also come from a pipe
// ("--config <(generate)"). A named FIFO accepted as a pipe waits for its writer.
enum class FileKinds { regular, regularOrPipe };

// No read takes more than this; a larger file is an error rather than unbounded memory.
inline constexpr size_t kMaxFileBytes = size_t{16} << 20;

// The whole content of the file at `path`. A directory gives "<path> isn't a file", another kind that
// `kinds` does not accept "read <path>: not a regular file", a file above kMaxFileBytes an error as well;
// failures of the system keep their errno (so a missing file is Error::isNotFound). "/dev/fd/N" names this
// process's descriptor N and is read from its start through the descriptor, so it works where no /dev/fd
// file system is mounted.
Result<std::string> readFileText(const std::string& path, FileKinds kinds);

// The descriptor a "/dev/fd/N" path names, or -1 for any other path.
int namedDescriptor(std::string_view path);

}  // namespace ferrygate
