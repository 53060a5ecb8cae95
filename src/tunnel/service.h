// tunnel/service.h — runs every configured tunnel until a termination signal ends the process. Kept free of
// system headers (they declare ::daemon, which the front end's option of that name would clash with); the
// tasks behind it are in tunnel/tasks.h.
#pragma once

namespace ferrygate {

// Runs the tunnels of `config` on one worker thread per core; ends the process after the first
// SIGINT, SIGTERM or SIGQUIT with "\n" on standard output and status 0.
[[noreturn]] void runDaemon();

}  // namespace ferrygate
