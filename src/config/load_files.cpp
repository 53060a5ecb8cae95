#include "config/load_files.h"

namespace ferrygate {

// Placeholder until certificate loading lands: plain tunnels need no files.
void loadFiles() {}

}  // namespace ferrygate
