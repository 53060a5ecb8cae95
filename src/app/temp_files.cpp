#include "app/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "base/paths.h"
#include "base/text.h"

namespace ferrygate {

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
}

TempFile CreateTempByData(std::string_view data, unsigned mode, uint32_t uid, uint32_t gid, const std::string& prefix) {
  const std::string dir = tempDirectory();
  const std::string base = dir.back() == '/' ? dir + prefix : dir + "/" + prefix;
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::string path;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    path = base + std::to_string(random() % 10000000000ULL);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return {"", systemError("open", path, errno)};
  }
  if (fd < 0) return {"", systemError("open", path, EEXIST)};

  MaybeError writeError;
  for (size_t at = 0; at < data.size();) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      writeError = systemError("write", path, errno);
      break;
    }
    at += static_cast<size_t>(n);
  }
  const bool closed = ::close(fd) == 0;
  if (writeError) return {path, writeError};
  if (!closed) return {path, systemError("close", path, errno)};
  if (::chmod(path.c_str(), mode) != 0) return {path, systemError("chmod", path, errno)};
  if (::chown(path.c_str(), uid, gid) != 0) return {path, systemError("chown", path, errno)};
  return {path, std::nullopt};
}

Result<int> openAndUnlink(const std::string& path, std::string_view expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return systemError("open", path, errno);
  struct stat st {};
  std::string content(expected.size() + 1, '\0');
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while ((n = ::pread(fd, content.data(), content.size(), 0)) < 0 && errno == EINTR) {
    }
  }
  if (n != static_cast<ssize_t>(expected.size()) || content.compare(0, expected.size(), expected) != 0) {
    ::close(fd);
    return Error{"open " + path + ": not the file that was written"};
  }
  if (::unlink(path.c_str()) != 0) {
    const int e = errno;
    ::close(fd);
    return systemError("remove", path, e);
  }
  return fd;
}

MaybeError DeleteTempFiles(const std::string& path) {
  const std::string prefix = std::string(trimRightBytes(tempDirectory(), "/")) + "/";
  // Cleaned first, so "/tmp/../etc/x" is never taken for a file under /tmp.
  const std::string cleaned = cleanPath(path);
  if (cleaned.size() < prefix.size() || cleaned.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (::unlink(cleaned.c_str()) != 0) return systemError("remove", cleaned, errno);
  return std::nullopt;
}

}  // namespace ferrygate
