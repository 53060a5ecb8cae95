// SPDX-License-Identifier: BSD-2-Clause
// tests/support/environment.h — in-process test fixtures for code that reads the environment, the working
// directory or finds programs on PATH: scoped changes that are undone at destruction, and executable scripts.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace ferrygate::test {

// Sets (value) or unsets (nullopt) environment variables; the old values come back at destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Changes the working directory until destruction.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string saved_;
};

// Makes the file at `path` standard input of this process until destruction; an empty path closes it.
class ScopedStdin {
 public:
  explicit ScopedStdin(const std::string& path);
  ~ScopedStdin();
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;

 private:
  int saved_;
};

// Sets the file mode creation mask of this process until destruction, for files a helper creates itself.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned saved_;
};

// Writes a /bin/sh script `name` with `body` into `dir`, mode 0755; returns its path.
std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body);

}  // namespace ferrygate::test
