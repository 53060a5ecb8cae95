// SPDX-License-Identifier: BSD-2-Clause
#include "support/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace ferrygate::test {

namespace {

// Changes process-wide state for one scope: each class saves the old state in its constructor and
// puts it back in its destructor. The state belongs to the whole process, so nested changes must
// end in reverse order.
void setVariable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes) {
  for (const auto& [name, value] : changes) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setVariable(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  // Backwards, so that a name listed twice ends at its first saved value: for A=1 then A=2, the
  // restore sets 1, then the original.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) setVariable(it->first, it->second);
}

ScopedCwd::ScopedCwd(const std::string& dir) : saved_(std::filesystem::current_path().string()) {
  if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir " + dir);
}

ScopedCwd::~ScopedCwd() {
  // A destructor must not throw, and going on would run later tests in the wrong directory.
  if (::chdir(saved_.c_str()) != 0) std::abort();
}

ScopedUmask::ScopedUmask(unsigned mask) : saved_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(saved_)); }

ScopedStdin::ScopedStdin(const std::string& path) : saved_(::dup(STDIN_FILENO)) {
  if (path.empty()) {
    ::close(STDIN_FILENO);
    // Descriptor 0 is now free, so the next file opened may get that number until the destructor
    // puts the saved one back.
    return;
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("open " + path);
  ::dup2(fd, STDIN_FILENO);
  ::close(fd);
}

ScopedStdin::~ScopedStdin() {
  ::dup2(saved_, STDIN_FILENO);
  ::close(saved_);
}

std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace ferrygate::test
