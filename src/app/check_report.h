// SPDX-License-Identifier: BSD-2-Clause
// app/check_report.h — the output of the configuration check: one line per finding, naming the file and
// the tunnel, then the verdict with the counts, and the end of the process with the start's status.
#pragma once
#include <string>
#include <vector>

namespace ferrygate {

class CheckReport {
 public:
  // The file the findings are about, and the labels of its tunnels, by number.
  void setFile(std::string file) { file_ = std::move(file); }
  void setTunnels(std::vector<std::string> labels) { labels_ = std::move(labels); }

  // A finding that would stop the start (or its reloads) with `status`; `tunnel` -1 for none.
  void error(int status, long tunnel, const std::string& text);
  void warning(long tunnel, const std::string& text);

  // "Configuration check passed: 0 errors, 1 warning." and status 0, or the failed verdict as a fatal report
  // with the status of the first error, the one a start would have ended with.
  [[noreturn]] void finish() const;

 private:
  void write(const char* severity, const char* colour, long tunnel, const std::string& text) const;

  std::string file_;
  std::vector<std::string> labels_;
  int errors_ = 0, warnings_ = 0;
  int firstStatus_ = 0;
};

}  // namespace ferrygate
