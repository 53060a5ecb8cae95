// base/options.h — the process-wide option values. The option scanner (app/options) sets them once at
// start-up, before any other thread exists; everything else only reads them.
#pragma once
#include <string>

namespace ferrygate {

inline bool foreground = false;
inline bool daemon = false;
inline bool showPid = false;
inline bool showCfg = false;
inline bool showPassphrase = false;
inline bool help = false;
inline bool version = false;
inline bool mono = false;
inline std::string configFile;

// The first command-line word as invoked (argv[0]); the executable lookups start from it.
inline std::string programName;

}  // namespace ferrygate
