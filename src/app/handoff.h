// SPDX-License-Identifier: BSD-2-Clause
// app/handoff.h — the hand-off from the first process to the daemon process: the daemon's identity, the
// serialised configuration, the private hand-off file and the start of the daemon under those ids.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ferrygate {

struct DaemonPlan {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string handoffText;
};

// What a reload of the daemon reads again: the configuration file, its includes and every file it names.
std::vector<std::string> reloadedFiles();

// Preparation (normal and foreground start): user defaulting, ids, serialisation. Failures end the process.
DaemonPlan prepareDaemon();
// Normal start: writes the hand-off, starts the daemon process and returns without waiting for it.
void handOff(const DaemonPlan& plan);
// The daemon process: --config check, removal of the hand-off file, then the tunnels.
[[noreturn]] void startDaemonProcess();

}  // namespace ferrygate
