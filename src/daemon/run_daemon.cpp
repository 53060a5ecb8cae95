// SPDX-License-Identifier: BSD-2-Clause
#include "daemon/run_daemon.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <asio/detached.hpp>

#include <ctime>

#include "base/console.h"
#include "base/fixed_texts.h"
#include "base/format.h"
#include "base/options.h"
#include "config/secrets.h"
#include "daemon/signal_loop.h"
#include "daemon/tunnel_features.h"
#include "engine/accept_loop.h"
#include "engine/service.h"
#include "net/listeners.h"
#include "net/net.h"
#include "net/worker_balance.h"
#include "net/workers.h"
#include "observe/connection_log.h"
#include "observe/meters.h"
#include "observe/metrics_endpoint.h"

namespace ferrygate {

namespace {

// Tunnels that have not yet tried to open their listener: the last one to try reports the start, so
// success is claimed only once something listens.
std::atomic<int> untriedTunnels{0};

// Ready before the report: whoever read the report and asks /healthz finds it so.
void reportStarted() {
  processFacts.started = true;
  tunnelRegistry.startSettled();
  success(texts::kStarted);
}

// Each tunnel calls this once, after its listener opened or failed.
void listenerTried(bool listening) {
  if (!listening && activeTunnels.fetch_sub(1) == 1) fatal(4, "No tunnels were activated.");
  if (untriedTunnels.fetch_sub(1) == 1) reportStarted();
}

std::string pidLine(int pid) {
  if (options.mono) return formatText("\nFerryGate PID: %d\n", {pid});
  return formatText("\n\x1b[38;5;27;1mFerryGate PID: \x1b[0m\x1b[38;5;13m%d\x1b[0m\n", {pid});
}

sigset_t handledSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGQUIT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

}  // namespace

asio::awaitable<void> initTunnel(std::unique_ptr<Tunnel> copy, Workers& workers, FeatureChoice features) {
  auto tunnel = std::make_shared<RunningTunnel>();
  // The TLS settings come first: an invalid custom text ends the process even when the port is taken.
  std::shared_ptr<MeteredTunnel> metering;
  const std::optional<SettingsFailure> failure =
      buildTunnelSettings(std::move(*copy), *tunnel, workers.size(), tunnelFeatures(features, metering));
  const Tunnel& record = *tunnel->record;
  if (failure && !failure->invalidReport.empty()) fatalIf(failure->error, 2, failure->invalidReport, {record.Name()});
  if (metering) metering->keepCounting();
  const auto executor = co_await asio::this_coro::executor;
  Result<Tcp::acceptor> acceptor =
      failure ? Result<Tcp::acceptor>(failure->error) : listenTcp(executor, record.Listen.Addr, record.Listen.Port);
  if (warnIf(acceptor.err(), "Failed to start tunnel: %s.", {record.Name()})) {
    listenerTried(false);
    co_return;
  }
  // Every worker's descriptor exists, and is registered, before the start is reported: the process holds
  // all it will hold idle, and a reload never misses a listener.
  std::vector<std::shared_ptr<Listener>> listeners =
      listenersOf(acceptorPerWorker(std::move(acceptor.value()), workers), std::move(tunnel));
  bool accepting = true;
  for (const auto& listener : listeners) accepting = tunnelRegistry.add(listener) && accepting;
  listenerTried(true);
  if (!accepting) co_return;
  for (size_t i = 1; i < listeners.size(); ++i) startAccepting(listeners[i], false);
  startAccepting(std::move(listeners.front()), true);
}

void runDaemon() {
  if (options.showPid) writeStdout(pidLine(static_cast<int>(getpid())));

  // Blocked before any thread exists, so every thread inherits the mask and only sigwait sees them.
  const sigset_t signals = handledSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The console writer is the first thread: no worker ever waits for standard error.
  queueConsoleReports(options.mono);
  processFacts.startTime = static_cast<int64_t>(std::time(nullptr));
  if (metricsWanted(config.Metrics)) startMetricsEndpoint(config.Metrics);
  setConnectionLog(logModeOf(config.Log).value_or(LogMode::off));

  const std::vector<Tunnel> none;
  const std::vector<Tunnel>& tunnels = config.Tunnels ? *config.Tunnels : none;
  activeTunnels = static_cast<int>(tunnels.size());
  untriedTunnels = static_cast<int>(tunnels.size());
  if (tunnels.empty()) reportStarted();

  Result<std::unique_ptr<Workers>> loops = Workers::make(Workers::defaultCount());
  fatalIf(loops.err(), 4, "Failed to start the workers.");
  Workers& workers = *loops.value();
  workerBalance.setUp(workers);
  for (size_t i = 0; i < tunnels.size(); ++i) {
    asio::co_spawn(
        workers.at(i),
        initTunnel(std::make_unique<Tunnel>(tunnels[i]), workers, {metricsWanted(config.Metrics), workers.size()}),
        asio::detached);
  }
  // Every tunnel task holds its own copy of its record, wiped once its contexts are built; the record of the
  // process is read no more.
  DaemonContext daemon(config, workers);
  wipeKeyMaterial(config);
  workers.start();

  serveSignals(signals, daemon);
}

}  // namespace ferrygate
