// SPDX-License-Identifier: BSD-2-Clause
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

namespace {

// Creates prefix + random digits in `dir` exclusively, at 0600 and owned by this process's user, for writing.
Result<int> createUnique(const std::string& dir, const std::string& prefix, std::string& path) {
  const std::string base = dir.back() == '/' ? dir + prefix : dir + "/" + prefix;
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    path = base + std::to_string(random() % 10000000000ULL);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return systemError("open", path, errno);
  }
  return systemError("open", path, EEXIST);
}

MaybeError writeAll(int fd, std::string_view data, const std::string& path) {
  for (size_t at = 0; at < data.size();) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", path, errno);
    at += static_cast<size_t>(n);
  }
  return std::nullopt;
}

// Opens the written file again for reading, and only that file: in a directory others may write to, the
// name could have been replaced by another file or a link meanwhile.
Result<int> reopenForReading(const std::string& path, const struct stat& written) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return systemError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != written.st_dev || st.st_ino != written.st_ino) {
    ::close(fd);
    return Error{"open " + path + ": not the file that was written"};
  }
  return fd;
}

}  // namespace

TempFile CreateTempByData(std::string_view data, unsigned mode, uint32_t uid, uint32_t gid, const std::string& prefix) {
  std::string path;
  const Result<int> created = createUnique(tempDirectory(), prefix, path);
  if (!created) return {"", -1, created.error()};
  const int writing = created.value();
  struct stat written {};
  MaybeError error = writeAll(writing, data, path);
  if (!error && ::fstat(writing, &written) != 0) error = systemError("stat", path, errno);
  if (::close(writing) != 0 && !error) error = systemError("close", path, errno);
  if (error) return {path, -1, error};

  const Result<int> reading = reopenForReading(path, written);
  if (!reading) return {path, -1, reading.error()};
  const int fd = reading.value();
  if (::unlink(path.c_str()) != 0) {
    const int e = errno;
    ::close(fd);
    return {path, -1, systemError("remove", path, e)};
  }
  // Without a name, nobody can open the file any more: only now may it belong to another user.
  if (::fchmod(fd, mode) != 0) error = systemError("chmod", path, errno);
  if (!error && ::fchown(fd, uid, gid) != 0) error = systemError("chown", path, errno);
  if (error) {
    ::close(fd);
    return {"", -1, error};
  }
  return {"", fd, std::nullopt};
}

namespace {

// The path in one spelling for the prefix test: absolute against the working directory and cleaned, so
// "/tmp/../etc/x" is never taken for a file under /tmp and "$T/.", "./t" or "t/." name the same directory
// as "$T" or "t". Should the working directory be unknown, a relative path is only cleaned.
std::string comparable(const std::string& path) {
  Result<std::string> absolute = absPath(path);
  return absolute ? absolute.value() : cleanPath(path);
}

}  // namespace

MaybeError DeleteTempFiles(const std::string& path) {
  const std::string prefix = std::string(trimRightBytes(comparable(tempDirectory()), "/")) + "/";
  const std::string cleaned = comparable(path);
  if (cleaned.size() < prefix.size() || cleaned.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (::unlink(cleaned.c_str()) != 0) return systemError("remove", cleaned, errno);
  return std::nullopt;
}

}  // namespace ferrygate
