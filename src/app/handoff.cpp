// SPDX-License-Identifier: BSD-2-Clause
#include "app/handoff.h"

#include <unistd.h>

#include "app/executable.h"
#include "app/procattr.h"
#include "app/readable_check.h"
#include "app/temp_files.h"
#include "app/user_ids.h"
#include "base/console.h"
#include "base/files.h"
#include "base/fixed_texts.h"
#include "base/options.h"
#include "base/paths.h"
#include "config/json_writer.h"
#include "config/model.h"
#include "daemon/file_watch.h"
#include "daemon/run_daemon.h"

namespace ferrygate {

namespace {

// Removes a hand-off file that still has a name; a failure is only warned, the caller's report follows.
void cleanUp(const std::string& path) {
  warnIf(DeleteTempFiles(path), "Failed to delete temporary configuration file %s.", {path});
}

}  // namespace

std::vector<std::string> reloadedFiles() {
  std::vector<std::string> files = namedFiles(config);
  files.insert(files.begin(), config.SourceFiles.begin(), config.SourceFiles.end());
  if (!config.HandoffConfigPath.empty()) files.insert(files.begin(), config.HandoffConfigPath);
  return files;
}

DaemonPlan prepareDaemon() {
  if (config.User.empty()) {
    auto name = currentUserName();
    fatalIf(name.err(), 4, "Failed to get current user.");
    config.User = name.value();
  }
  auto ids = GetUserIds(config.User, config.Group);
  fatalIf(ids.err(), 4, "Failed to get user %s information.", {config.User});
  // The process that runs the tunnels reads the file again on a reload, from wherever it runs.
  if (const Result<std::string> path = absPath(configPath); path && !configPath.empty())
    config.HandoffConfigPath = path.value();
  return {ids.value().uid, ids.value().gid, encodeConfig(config, {.compact = false, .indent = " "})};
}

void handOff(const DaemonPlan& plan) {
  const TempFile file = CreateTempByData(plan.handoffText, 0600, plan.uid, plan.gid, "ferrygate-");
  if (file.error) {
    if (!file.path.empty()) cleanUp(file.path);
    fatalIf(file.error, 4, "Failed to create temporary file.");
  }
  // From here on the hand-off exists only as this descriptor: closing it (or ending) leaves nothing behind.
  auto executable = locateExecutable(programName);
  if (!executable) {
    ::close(file.fd);
    fatalIf(executable.err(), 4, texts::kExecutablePathFailed);
  }

  std::vector<std::string> args{executable.value(), "--daemon", "--config", "/dev/fd/" + std::to_string(file.fd)};
  if (options.mono) args.emplace_back("--mono");
  if (options.showPid) args.emplace_back("--show-pid");
  const ProcAttr attr = buildProcAttr({plan.uid, plan.gid}, config.User);
  warnUnreadableByDaemon(reloadedFiles(), attr);
  const MaybeError started = spawnDaemon(executable.value(), args, attr);
  ::close(file.fd);
  fatalIf(started, 4, "Failed to start daemon process.");
}

void startDaemonProcess() {
  if (options.configFile.empty()) fatal(1, "The %s option is required.", {"--config"});
  // A hand-off passed as an inherited descriptor has no name left to remove (and "/dev/fd/N" may lie under
  // a TMPDIR of "/"); closing it drops the last reference to the keys it holds. The standard files stay.
  if (const int fd = namedDescriptor(options.configFile); fd > STDERR_FILENO) {
    ::close(fd);
  } else {
    warnIf(DeleteTempFiles(options.configFile), "Failed to delete temporary configuration file %s.",
           {options.configFile});
  }
  runDaemon();
}

}  // namespace ferrygate
