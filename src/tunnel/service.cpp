#include "tunnel/service.h"

#include "base/console.h"

namespace ferrygate {

// Placeholder until the tunnel engine lands.
void runDaemon() { ExitWithNewline(0); }

}  // namespace ferrygate
