#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "base/format.h"

namespace ferrygate {
namespace {

Result<std::string> readAll(int fd, const std::string& path, bool fromStart) {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = fromStart ? ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))
                          : ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == ESPIPE && fromStart) {  // a pipe or terminal has no start to read from
      fromStart = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", path, errno);
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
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

Result<std::string> readFileText(const std::string& path) {
  const int named = namedDescriptor(path);
  struct stat st {};
  if ((named >= 0 ? ::fstat(named, &st) : ::stat(path.c_str(), &st)) != 0) return systemError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error{formatText("%s isn't a file", {path})};
  if (named >= 0) return readAll(named, path, true);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  Result<std::string> text = readAll(fd, path, false);
  ::close(fd);
  return text;
}

}  // namespace ferrygate
