// SPDX-License-Identifier: BSD-2-Clause
// base/options.h — the process-wide option values. The option scanner (app/options) fills them once at
// start-up, before any other thread exists; everything else only reads them.
#pragma once
#include <string>

namespace ferrygate {

// One value per command-line option.
struct Options {
  bool foreground = false;
  bool daemon = false;
  bool showPid = false;
  bool showCfg = false;
  bool showPassphrase = false;
  bool help = false;
  bool version = false;
  bool mono = false;
  bool check = false;  // --check, the configuration test; not in the option listing
  std::string configFile;

  bool operator==(const Options&) const = default;
};

inline Options options;

// The first command-line word as invoked (argv[0]); the executable lookups start from it.
inline std::string programName;

}  // namespace ferrygate
