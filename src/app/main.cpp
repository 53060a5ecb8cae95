// app/main.cpp — the process entry: options, mode check, then exactly one mode, then the end.
#include "app/handoff.h"
#include "app/options.h"
#include "app/usage.h"
#include "base/console.h"
#include "base/options.h"
#include "config/load_files.h"
#include "config/lookup.h"
#include "display/show_config.h"
#include "tunnel/service.h"

using namespace ferrygate;

int main(int argc, char** argv) {
  feedRevisions();
  scanOptions(argc, argv);
  checkModes();

  if (!daemon) showVersion();
  writeStdout("\n");
  if (!version) {
    if (help) {
      showUsage();
    } else {
      readConfig();
      if (showCfg) {
        showConfig();
      } else if (daemon) {
        startDaemonProcess();
      } else {
        loadFiles();
        const DaemonPlan plan = prepareDaemon();
        if (foreground) runDaemon();
        handOff(plan);
      }
    }
  }
  exitWithNewline(0);
}
