// SPDX-License-Identifier: BSD-2-Clause
#include "daemon/reload.h"

#include <algorithm>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "config/load_files.h"
#include "config/lookup.h"
#include "config/secrets.h"
#include "daemon/tunnel_features.h"
#include "engine/accept_loop.h"
#include "engine/service.h"
#include "engine/tunnel_registry.h"
#include "net/listeners.h"
#include "observe/metrics_endpoint.h"

namespace ferrygate {

namespace {

// One tunnel of the new configuration: its settings, and the listener it keeps or the socket opened for it.
// A tunnel's socket has one listener per worker (see acceptorPerWorker).
struct PlannedTunnel {
  std::shared_ptr<RunningTunnel> settings;
  TunnelRegistry::Listeners kept;
  std::vector<Tcp::acceptor> opened;
  std::shared_ptr<MeteredTunnel> metering;  // its meters, when the configuration has the endpoint
};

// The running listeners on `address` that no planned tunnel has taken yet.
TunnelRegistry::Listeners takeListeners(TunnelRegistry::Listeners& running, const std::string& address) {
  TunnelRegistry::Listeners taken;
  for (auto& listener : running) {
    if (listener && listener->address() == address) taken.push_back(std::exchange(listener, nullptr));
  }
  return taken;
}

Result<std::vector<PlannedTunnel>> planTunnels(const Config& fresh, Workers& workers) {
  TunnelRegistry::Listeners running;
  if (!tunnelRegistry.update([&](const TunnelRegistry::Listeners& listeners) { running = listeners; }))
    return Error{"the tunnels are shutting down"};

  std::vector<PlannedTunnel> plan;
  if (!fresh.Tunnels) return plan;
  static size_t nextWorker = 0;  // new listeners spread over the workers as at the start
  for (const Tunnel& record : *fresh.Tunnels) {
    auto settings = std::make_shared<RunningTunnel>();
    PlannedTunnel planned{
        settings, takeListeners(running, addressText(record.Listen.Addr, record.Listen.Port)), {}, {}};
    // The settings are read here only between reloads: the workers never change them. A kept tunnel's
    // features go on with the state of its running ones (the per-client counts of open connections).
    FeatureChoice choice{metricsWanted(fresh.Metrics), workers.size(), {}};
    if (!planned.kept.empty()) choice.running = planned.kept.front()->settings()->features;
    if (std::optional<SettingsFailure> failure =
            buildTunnelSettings(record, *settings, workers.size(), tunnelFeatures(std::move(choice), planned.metering)))
      return settingsError(*failure, *settings->record);
    // A kept socket keeps its cap, which counts the relays open now; its new limit applies once the reload
    // is committed.
    if (!planned.kept.empty()) {
      settings->cap = planned.kept.front()->settings()->cap;
    } else {
      Result<Tcp::acceptor> acceptor =
          listenTcp(workers.at(nextWorker++ % workers.size()).get_executor(), record.Listen.Addr, record.Listen.Port);
      if (!acceptor) return acceptor.error();
      planned.opened = acceptorPerWorker(std::move(acceptor.value()), workers);
    }
    plan.push_back(std::move(planned));
  }
  return plan;
}

}  // namespace

Result<Config> readConfigAgain(const std::string& path, std::vector<std::string>& includedFiles) {
  Config fresh;
  MaybeError failed = ReadConfigFile(fresh, path, &includedFiles);
  if (!failed) failed = loadFilesWithoutPrompts(fresh, path);
  if (!failed) return fresh;
  wipeKeyMaterial(fresh);
  return *failed;
}

MaybeError commitTunnels(const Config& fresh, Workers& workers) {
  Result<std::vector<PlannedTunnel>> plan = planTunnels(fresh, workers);
  if (!plan) return plan.error();
  std::vector<std::future<void>> handedOver;
  const bool committed = tunnelRegistry.update([&](TunnelRegistry::Listeners& listeners) {
    TunnelRegistry::Listeners next;
    for (PlannedTunnel& planned : plan.value()) {
      // A tunnel the running configuration has too counts on into the same counters.
      if (planned.metering) planned.metering->keepCounting();
      planned.settings->cap->setLimit(planned.settings->record->Listen.MaxConnections);
      for (const auto& kept : planned.kept) {
        handedOver.push_back(kept->replaceSettings(planned.settings));
        next.push_back(kept);
      }
      bool first = true;
      for (auto& listener : listenersOf(std::move(planned.opened), planned.settings)) {
        next.push_back(listener);
        startAccepting(std::move(listener), std::exchange(first, false));
      }
    }
    for (const auto& listener : listeners) {
      if (std::find(next.begin(), next.end(), listener) == next.end()) listener->close();
    }
    listeners = std::move(next);
  });
  if (!committed) return Error{"the tunnels are shutting down"};
  // Reported done only once every worker gives the new settings to its next client.
  for (std::future<void>& taken : handedOver) taken.wait();
  return std::nullopt;
}

}  // namespace ferrygate
