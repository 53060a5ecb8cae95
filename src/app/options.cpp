#include "app/options.h"

#include <string_view>

#include "base/options.h"

namespace ferrygate {

// Placeholder scanner: only the long switches and --config=..., until the real scanner lands.
void ScanOptions(int argc, char** argv) {
  programName = argc > 0 ? argv[0] : "ferrygate";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--foreground") foreground = true;
    else if (arg == "--mono") mono = true;
    else if (arg == "--version") version = true;
    else if (arg == "--help") help = true;
    else if (arg == "--showcfg") showCfg = true;
    else if (arg == "--daemon") daemon = true;
    else if (arg == "--show-pid") showPid = true;
    else if (arg.substr(0, 9) == "--config=") configFile = std::string(arg.substr(9));
    else if (arg == "--config" && i + 1 < argc) configFile = argv[++i];
  }
}

void CheckModes() {}

}  // namespace ferrygate
