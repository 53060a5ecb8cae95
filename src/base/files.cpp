// SPDX-License-Identifier: BSD-2-Clause
#include "base/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <new>
#include <string_view>

#include "base/format.h"
#include "base/wipe.h"

namespace ferrygate {
namespace {

// The refusal of a file whose kind `kinds` does not take; none when it is taken.
MaybeError refuseKind(const struct stat& st, const std::string& path, FileKinds kinds) {
  if (S_ISDIR(st.st_mode)) return Error{formatText("%s isn't a file", {path})};
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (kinds == FileKinds::regularOrPipe) {
    if (S_ISFIFO(st.st_mode)) return std::nullopt;
    return Error{formatText("read %s: not a regular file or pipe", {path})};
  }
  return Error{formatText("read %s: not a regular file", {path})};
}

Error tooLarge(const std::string& path) {
  return Error{formatText("read %s: larger than %d MiB", {path, static_cast<int>(kMaxFileBytes >> 20)})};
}

// Reads to the end, from the start of a regular file (`fromStart`) or on from where a pipe stands.
Result<std::string> readAll(int fd, const std::string& path, const struct stat& st, bool fromStart) {
  if (S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > kMaxFileBytes) return tooLarge(path);
  std::string text;
  text.reserve(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0);
  char buffer[65536];
  // What passed through the buffer may be a key or a pass phrase: cleared before the stack is used again.
  const WipeOnExit wipe([&buffer] { wipeBytes(buffer, sizeof buffer); });
  for (;;) {
    const ssize_t n = fromStart ? ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))
                                : ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {  // an inherited pipe may be non-blocking: wait for its writer
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0) return systemError("read", path, errno);
    if (n == 0) return text;
    if (text.size() + static_cast<size_t>(n) > kMaxFileBytes) return tooLarge(path);  // a file that grew, a pipe
    text.append(buffer, static_cast<size_t>(n));
  }
}

// The opened file, when it is still of an accepted kind.
Result<std::string> readOpened(int fd, const std::string& path, FileKinds kinds) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError("stat", path, errno);
  if (MaybeError refused = refuseKind(st, path, kinds)) return *refused;
  return readAll(fd, path, st, false);
}

Result<std::string> readChecked(const std::string& path, FileKinds kinds) {
  const int named = namedDescriptor(path);
  struct stat st {};
  if ((named >= 0 ? ::fstat(named, &st) : ::stat(path.c_str(), &st)) != 0) return systemError("stat", path, errno);
  if (MaybeError refused = refuseKind(st, path, kinds)) return *refused;
  if (named >= 0) return readAll(named, path, st, S_ISREG(st.st_mode));

  // Only an accepted FIFO is opened blocking, to wait for its writer; anything else is opened without
  // waiting and checked again, since the path may name another file by now.
  const int nonBlocking = S_ISFIFO(st.st_mode) ? 0 : O_NONBLOCK;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | nonBlocking);
  if (fd < 0) return systemError("open", path, errno);
  Result<std::string> text = readOpened(fd, path, kinds);
  ::close(fd);
  return text;
}

}  // namespace

int namedDescriptor(std::string_view path) {
  constexpr std::string_view prefix = "/dev/fd/";
  if (path.substr(0, prefix.size()) != prefix || path.size() == prefix.size()) return -1;
  const std::string_view digits = path.substr(prefix.size());
  int fd = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  return ec == std::errc() && end == digits.data() + digits.size() ? fd : -1;
}

Result<std::string> readFileText(const std::string& path, FileKinds kinds) {
  try {
    return readChecked(path, kinds);
  } catch (const std::bad_alloc&) {
    return Error{formatText("read %s: out of memory", {path})};
  }
}

}  // namespace ferrygate
