// SPDX-License-Identifier: BSD-2-Clause
// daemon/signal_loop.h — what the process that runs the tunnels does with its signals: SIGHUP (and a
// changed file, with "reload-interval") reloads the configuration on a thread of its own; SIGINT, SIGTERM
// and SIGQUIT end the process, after letting open connections finish for "drain-timeout" seconds.
#pragma once
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "config/model.h"
#include "net/workers.h"

namespace ferrygate {

// What the daemon runs with besides its tunnels, owned by runDaemon and passed down: taken from the start's
// configuration, then from each reload's (the ids stay: they were set at the start).
struct DaemonContext {
  DaemonContext(const Config& start, Workers& daemonWorkers);

  Workers& workers;
  const std::string configPath;  // the file reloads read; empty when it is not known
  const std::string user, group;
  std::atomic<int64_t> drainSeconds;          // "drain-timeout" of the running configuration
  const int64_t firstReloadInterval;          // "reload-interval" at the start; the reload thread keeps it after
  const std::vector<std::string> startFiles;  // the files the start's configuration names
};

// Waits for the blocked `signals` for the rest of the process. A reload never delays the end: the end comes
// from this thread while the reload runs on its own. A SIGHUP during a reload asks for one more after it.
[[noreturn]] void serveSignals(const sigset_t& signals, DaemonContext& daemon);

}  // namespace ferrygate
