// SPDX-License-Identifier: BSD-2-Clause
#include "daemon/signal_loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/console.h"
#include "base/fixed_texts.h"
#include "config/lookup.h"
#include "config/model.h"
#include "config/secrets.h"
#include "daemon/file_watch.h"
#include "daemon/reload.h"
#include "engine/relay_roster.h"
#include "engine/tunnel_registry.h"
#include "observe/connection_log.h"
#include "observe/meters.h"
#include "observe/metrics_endpoint.h"

namespace ferrygate {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRestartForUser = "A changed user or group takes effect only after a restart.";

// Reloads one after another on a thread of its own, which exists once a reload was asked for or a reload
// interval is set; requests that come while one runs make one more. With an interval it also reloads when
// a file of the running configuration changed.
class Reloader {
 public:
  explicit Reloader(DaemonContext& daemon) : daemon_(daemon), intervalSeconds_(daemon.firstReloadInterval) {
    if (intervalSeconds_ > 0) startThread();
  }

  void request() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    startThread();
    wake_.notify_one();
  }

 private:
  void startThread() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }

  [[noreturn]] void run() {
    if (intervalSeconds_ > 0) watchRunningFiles(includesNow());
    for (;;) {
      bool requested = false;
      {
        std::unique_lock lock(mutex_);
        const auto asked = [this] { return pending_; };
        if (intervalSeconds_ > 0) {
          wake_.wait_for(lock, std::chrono::seconds(intervalSeconds_), asked);
        } else {
          wake_.wait(lock, asked);
        }
        requested = std::exchange(pending_, false);
      }
      if (requested || watch_.changed()) reloadOnce();
    }
  }

  // The files the configuration file includes now: the start read them in another process.
  std::vector<std::string> includesNow() const {
    std::vector<std::string> includes;
    Config scratch;
    if (ReadConfigFile(scratch, daemon_.configPath, &includes)) {
      // what could be read of the includes is watched all the same
    }
    wipeKeyMaterial(scratch);
    return includes;
  }

  // The files of the running configuration, and the includes of the last reading of its file.
  void watchRunningFiles(std::vector<std::string> includes) {
    std::vector<std::string> files = runningFiles_;
    files.push_back(daemon_.configPath);
    files.insert(files.end(), includes.begin(), includes.end());
    watch_.watch(std::move(files));
  }

  void reloadOnce() {
    // A reload during the start would miss the listeners not yet open.
    tunnelRegistry.waitForStart();
    if (daemon_.configPath.empty()) {
      processFacts.reloadsFailed.add();
      warn(texts::kReloadFailed, {"the path of the configuration file is not known"});
      return;
    }
    std::vector<std::string> includes;
    Result<Config> fresh = readConfigAgain(daemon_.configPath, includes);
    if (!fresh) {
      warnOfFailure(fresh.error(), std::move(includes));
      return;
    }
    // A metrics endpoint that moves opens first: when it cannot, nothing changes.
    Result<MetricsMove> metrics = MetricsMove::prepare(fresh.value().Metrics);
    MaybeError failed = metrics ? commitTunnels(fresh.value(), daemon_.workers) : metrics.error();
    wipeKeyMaterial(fresh.value());
    if (failed) {
      warnOfFailure(*failed, std::move(includes));
      return;
    }
    metrics.value().commit();
    // The daemon's ids were set at its start and stay.
    const Config& now = fresh.value();
    setConnectionLog(logModeOf(now.Log).value_or(LogMode::off));
    if ((!now.User.empty() && now.User != daemon_.user) || now.Group != daemon_.group) warn(kRestartForUser);
    daemon_.drainSeconds = now.DrainTimeout;
    runningFiles_ = namedFiles(now);
    {
      std::lock_guard lock(mutex_);
      intervalSeconds_ = now.ReloadInterval;
    }
    watchRunningFiles(std::move(includes));
    processFacts.reloadsSucceeded.add();
    success(texts::kReloaded);
  }

  // The files stay watched as they are now, so a broken file is not read again until it changes.
  void warnOfFailure(const Error& error, std::vector<std::string> includes) {
    processFacts.reloadsFailed.add();
    warn(texts::kReloadFailed, {error.text});
    watchRunningFiles(std::move(includes));
  }

  DaemonContext& daemon_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  int64_t intervalSeconds_;
  std::thread thread_;
  FileWatch watch_;  // used by the reload thread only
  std::vector<std::string> runningFiles_ = daemon_.startFiles;
};

// How long the end waits for the workers to cut their relays.
constexpr std::chrono::milliseconds kCutLimit{1000};

bool terminates(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGQUIT; }

// Stops every listener at once and waits, at most `limit`, for the open connections to end; a second
// termination signal ends the wait at once.
void drain(const sigset_t& signals, std::chrono::seconds limit) {
  tunnelRegistry.closeAll();
  writeStderr("draining " + std::to_string(openConnections.load()) + " connections for up to " +
              std::to_string(limit.count()) + " s\n");
  const Clock::time_point deadline = Clock::now() + limit;
  constexpr std::chrono::milliseconds kPoll{20};
  while (openConnections.load() > 0) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<Clock::duration>(left, kPoll));
    const timespec pause{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    if (terminates(sigtimedwait(&signals, nullptr, &pause))) return;
  }
}

}  // namespace

DaemonContext::DaemonContext(const Config& start, Workers& daemonWorkers)
    : workers(daemonWorkers),
      configPath(start.HandoffConfigPath),
      user(start.User),
      group(start.Group),
      drainSeconds(start.DrainTimeout),
      firstReloadInterval(start.ReloadInterval),
      startFiles(namedFiles(start)) {}

void serveSignals(const sigset_t& signals, DaemonContext& daemon) {
  static Reloader reloader(daemon);
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGHUP) {
      reloader.request();
      continue;
    }
    processFacts.stopping = true;
    if (const int64_t seconds = daemon.drainSeconds.load(); seconds > 0) drain(signals, std::chrono::seconds(seconds));
    cutEveryRelay(daemon.workers, kCutLimit);
    exitWithNewline(0);
  }
}

}  // namespace ferrygate
