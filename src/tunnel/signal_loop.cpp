#include "tunnel/signal_loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/console.h"
#include "base/fixed_texts.h"
#include "config/model.h"
#include "config/secrets.h"
#include "tunnel/reload.h"
#include "tunnel/tunnel_registry.h"

namespace ferrygate {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRestartForUser = "A changed user or group takes effect only after a restart.";

// The seconds open connections may go on after a termination signal, as the running configuration says.
std::atomic<int64_t> drainSeconds{0};

// Reloads one after another on a thread of its own; requests that come while one runs make one more.
class Reloader {
 public:
  explicit Reloader(Workers& workers) : workers_(workers) {}

  void request() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return pending_; });
        pending_ = false;
      }
      reloadOnce();
    }
  }

  void reloadOnce() {
    // A reload during the start would miss the listeners not yet open.
    tunnelRegistry.waitForStart();
    if (config.HandoffConfigPath.empty()) {
      warn(texts::kReloadFailed, {"the path of the configuration file is not known"});
      return;
    }
    Result<Config> fresh = readConfigAgain(config.HandoffConfigPath);
    if (!fresh) {
      warn(texts::kReloadFailed, {fresh.error().text});
      return;
    }
    const MaybeError failed = commitTunnels(fresh.value(), workers_);
    wipeKeyMaterial(fresh.value());
    if (failed) {
      warn(texts::kReloadFailed, {failed->text});
      return;
    }
    // The daemon's ids were set at its start and stay.
    if ((!fresh.value().User.empty() && fresh.value().User != config.User) || fresh.value().Group != config.Group)
      warn(kRestartForUser);
    drainSeconds = fresh.value().DrainTimeout;
    success(texts::kReloaded);
  }

  Workers& workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  std::thread thread_;
};

bool terminates(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGQUIT; }

// Stops every listener at once and waits, at most `limit`, for the open connections to end; a second
// termination signal ends the wait at once.
void drain(const sigset_t& signals, std::chrono::seconds limit) {
  tunnelRegistry.closeAll();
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

void serveSignals(const sigset_t& signals, Workers& workers) {
  drainSeconds = config.DrainTimeout;
  static Reloader reloader(workers);
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGHUP) {
      reloader.request();
      continue;
    }
    if (const int64_t seconds = drainSeconds.load(); seconds > 0) drain(signals, std::chrono::seconds(seconds));
    exitWithNewline(0);
  }
}

}  // namespace ferrygate
