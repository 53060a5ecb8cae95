#include "app/usage.h"

#include "base/console.h"
#include "base/options.h"

namespace ferrygate {

void GetBuild(std::string_view) {}

void showVersion() { WriteStdout("\nFerryGate (version 1.1, build 0)\n"); }

void showUsage() {}

}  // namespace ferrygate
