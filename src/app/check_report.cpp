// SPDX-License-Identifier: BSD-2-Clause
#include "app/check_report.h"

#include "base/console.h"
#include "base/options.h"

namespace ferrygate {
namespace {

std::string counted(int count, const char* what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

}  // namespace

void CheckReport::error(int status, long tunnel, const std::string& text) {
  // The first error's status is kept; later ones only raise the count.
  if (errors_++ == 0) firstStatus_ = status;
  write("error", "38;5;9", tunnel, text);
}

void CheckReport::warning(long tunnel, const std::string& text) {
  ++warnings_;
  write("warning", "38;5;208", tunnel, text);
}

// "<file>: tunnel 0 <label>: error: <text>", the severity coloured unless --mono.
void CheckReport::write(const char* severity, const char* colour, long tunnel, const std::string& text) const {
  std::string line = file_.empty() ? "" : file_ + ": ";
  // A finding with tunnel -1 belongs to no tunnel and gets no tunnel prefix. A number beyond the
  // labels, as before setTunnels, is printed without a label.
  if (tunnel >= 0) {
    line += "tunnel " + std::to_string(tunnel);
    if (static_cast<size_t>(tunnel) < labels_.size()) line += " " + labels_[static_cast<size_t>(tunnel)];
    line += ": ";
  }
  line += options.mono ? std::string(severity) : "\x1b[" + std::string(colour) + ";1m" + severity + "\x1b[0m";
  // The finding goes out in one write, as a whole line.
  writeStderr(line + ": " + text + "\n");
}

void CheckReport::finish() const {
  const std::string counts = counted(errors_, "error") + ", " + counted(warnings_, "warning");
  // The lines below are for a check without errors, so they rely on fatal not returning. Warnings
  // alone still pass: one gives "0 errors, 1 warning" and status 0.
  if (errors_ > 0) fatal(firstStatus_, "Configuration check failed: %s.", {counts});
  success("Configuration check passed: %s.", {counts});
  exitWithNewline(0);
}

}  // namespace ferrygate
