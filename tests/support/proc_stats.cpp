// SPDX-License-Identifier: BSD-2-Clause
#include "support/proc_stats.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace ferrygate::test {

namespace {

// Takes readings of a running process from /proc, each a snapshot that may be out of date by the
// next call. openNumbers lists the descriptor numbers, and the counts by kind and limitLeaving
// build on that set. residentSettles instead compares resident memory before and after each round
// of work. When the listing can't be read, the counts come back as nullopt and limitLeaving as 0.
std::optional<std::set<int>> openNumbers(int pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return std::nullopt;
  std::set<int> open;
  for (const auto& entry : entries) open.insert(std::stoi(entry.path().filename().string()));
  return open;
}

}  // namespace

std::optional<long> residentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "VmRSS:" is six characters; stol skips the blanks after it and stops at the unit, so "VmRSS:
    // 5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

std::optional<int> openDescriptors(int pid) {
  const std::optional<std::set<int>> open = openNumbers(pid);
  if (!open) return std::nullopt;
  return static_cast<int>(open->size());
}

namespace {

// Open descriptors whose /proc link starts with `kind` ("socket:", "pipe:").
std::optional<int> openOfKind(int pid, std::string_view kind) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  const std::optional<std::set<int>> open = openNumbers(pid);
  if (!open) return std::nullopt;
  int found = 0;
  for (const int number : *open) {
    std::error_code error;
    // A descriptor closed since the listing has no link any more; read_symlink then returns an
    // empty path, which counts as another kind.
    found += std::filesystem::read_symlink(dir + std::to_string(number), error).string().starts_with(kind);
  }
  return found;
}

}  // namespace

std::optional<int> openSockets(int pid) { return openOfKind(pid, "socket:"); }

std::optional<int> openPipes(int pid) { return openOfKind(pid, "pipe:"); }

std::optional<int> openDescriptorsButPipes(int pid) {
  const std::optional<int> all = openDescriptors(pid), pipes = openPipes(pid);
  if (!all || !pipes) return std::nullopt;
  return *all - *pipes;
}

rlim_t limitLeaving(int pid, int room) {
  const std::optional<std::set<int>> open = openNumbers(pid);
  if (!open) return 0;
  int number = 0;
  // Passes over `room` free numbers and stops at the next free one. With 0, 1, 2 and 5 open and
  // room 2, it passes 3 and 4 and returns 6: a limit of 6 allows numbers up to 5, so just 3 and 4
  // are left.
  for (int free = 0;; ++number) {
    if (open->count(number)) continue;
    if (free++ == room) break;
  }
  return static_cast<rlim_t>(number);
}

bool sanitized() {
  const char* flag = std::getenv("FERRYGATE_SANITIZED");
  return flag != nullptr && *flag != '\0' && std::string(flag) != "0";
}

ResidentTrend residentSettles(int pid, long boundKiB, int rounds, const std::function<bool()>& round,
                              const std::function<bool()>& settle) {
  ResidentTrend trend;
  for (int i = 0; i < rounds && !trend.settled; ++i) {
    if (!settle()) break;
    const std::optional<long> before = residentKiB(pid);
    // A failed round, or a process that doesn't settle, ends the loop with `settled` still false
    // and no growth recorded for that round.
    if (!before || !round() || !settle()) break;
    const long growth = residentKiB(pid).value_or(*before) - *before;
    trend.growthKiB.push_back(growth);
    trend.settled = growth < boundKiB;
  }
  return trend;
}

}  // namespace ferrygate::test
