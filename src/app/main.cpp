// SPDX-License-Identifier: BSD-2-Clause
// app/main.cpp — the process entry: options, mode check, then exactly one mode, then the end.
#include "app/config_check.h"
#include "app/handoff.h"
#include "app/options.h"
#include "app/process_guard.h"
#include "app/usage.h"
#include "base/console.h"
#include "base/options.h"
#include "config/load_files.h"
#include "config/lookup.h"
#include "config/secrets.h"
#include "daemon/run_daemon.h"
#include "display/show_config.h"
#include "observe/meters.h"

using namespace ferrygate;

int main(int argc, char** argv) {
  openMissingStandardFiles();
  feedRevisions();
  processFacts.version = kVersion;
  processFacts.build = buildNumber;
  scanOptions(argc, argv);
  checkModes();
  // Every remaining mode but the display reads keys or pass phrases: the daemon its hand-off, the others
  // the configuration and the files it names.
  if (!options.version && !options.help && !options.showCfg) {
    fatalIf(protectProcessMemory(), 4, "Failed to protect the process memory.");
  }

  if (!options.daemon) showVersion();
  writeStdout("\n");
  if (!options.version) {
    if (options.help) {
      showUsage();
    } else if (options.check) {
      runConfigCheck();
    } else {
      readConfig();
      if (options.showCfg) {
        showConfig();
      } else if (options.daemon) {
        startDaemonProcess();
      } else {
        loadFiles();
        DaemonPlan plan = prepareDaemon();
        if (options.foreground) {
          wipeSecret(plan.handoffText);  // a serialised copy of every key: the tunnels need none of it
          runDaemon();
        }
        handOff(plan);
      }
    }
  }
  exitWithNewline(0);
}
