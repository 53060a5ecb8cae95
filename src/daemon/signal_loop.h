// daemon/signal_loop.h — what the process that runs the tunnels does with its signals: SIGHUP (and a
// changed file, with "reload-interval") reloads the configuration on a thread of its own; SIGINT, SIGTERM
// and SIGQUIT end the process, after letting open connections finish for "drain-timeout" seconds.
#pragma once
#include <signal.h>

#include "net/workers.h"

namespace ferrygate {

// Waits for the blocked `signals` for the rest of the process. A reload never delays the end: the end comes
// from this thread while the reload runs on its own. A SIGHUP during a reload asks for one more after it.
[[noreturn]] void serveSignals(const sigset_t& signals, Workers& workers);

}  // namespace ferrygate
