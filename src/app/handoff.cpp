#include "app/handoff.h"

#include "base/console.h"
#include "tunnel/service.h"

namespace ferrygate {

// Placeholders until the daemon hand-off lands.
DaemonPlan prepareDaemon() { return {}; }
void handOff(const DaemonPlan&) {}
void startDaemonProcess() { runDaemon(); }

}  // namespace ferrygate
