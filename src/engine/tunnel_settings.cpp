// SPDX-License-Identifier: BSD-2-Clause
#include "engine/tunnel_settings.h"

#include "admission/connection_cap.h"
#include "base/fixed_texts.h"
#include "base/format.h"
#include "config/access_rules.h"
#include "config/custom.h"
#include "config/secrets.h"
#include "tls/tls_client.h"
#include "tls/tls_server.h"

namespace ferrygate {

namespace {

// The listen side's TLS settings; its custom text is judged once its certificates and CA texts are loaded,
// after the warnings about the entries left out.
std::optional<SettingsFailure> buildListenTls(const Tunnel& record, RunningTunnel& tunnel, size_t workers) {
  Result<ServerMaterial> material = loadServerMaterial(record.Listen);
  if (!material) return SettingsFailure{{}, material.error()};
  CustomSettings custom;
  if (MaybeError invalid = applyCustom(record.Listen.Custom, custom))
    return SettingsFailure{texts::kListenSettingsInvalid, *invalid};
  Result<std::shared_ptr<ServerTls>> serverTls = buildServerTls(record, std::move(material.value()), custom, workers);
  if (!serverTls) return SettingsFailure{{}, serverTls.error()};
  tunnel.serverTls = std::move(serverTls.value());
  return std::nullopt;
}

// The connect side's TLS settings, when it has TLS; its custom text is judged first.
std::optional<SettingsFailure> buildConnectTls(const Tunnel& record, std::shared_ptr<ClientTls>& clientTls,
                                               size_t workers) {
  if (!record.Connect.ConnectTLS) return std::nullopt;
  CustomSettings custom;
  if (MaybeError invalid = applyCustom(record.Connect.Custom, custom))
    return SettingsFailure{texts::kConnectSettingsInvalid, *invalid};
  clientTls = prepareClientTls(record, custom, workers);
  return std::nullopt;
}

// The backends of a connect side with "backends", by which its clients are dialled.
std::shared_ptr<const BackendSet> backendsOf(const Tunnel& record, const TCPConnect& connect,
                                             const std::string& route) {
  if (!connect.Backends) return nullptr;
  return std::make_shared<const BackendSet>(record, connect, route);
}

// Each route as a tunnel of its own from the listen address to its connect side, so that its settings and
// reports are built as a tunnel's are; a client refused by its name gets the unrecognized_name alert in
// the handshake when no connect side of the tunnel's own would take it.
std::optional<SettingsFailure> buildRoutes(const Tunnel& record, RunningTunnel& tunnel, size_t workers) {
  auto routes = std::make_shared<TunnelRoutes>();
  routes->table = RouteTable(*record.Routes);
  routes->hasDefault = hasOwnConnect(record);
  for (size_t index = 0; index < record.Routes->size(); ++index) {
    const Route& route = (*record.Routes)[index];
    auto view = std::make_shared<Tunnel>();
    view->Listen.Addr = record.Listen.Addr;
    view->Listen.Port = record.Listen.Port;
    view->Connect = route.Connect;
    // The rules that admit the route's clients, for a PROXY header that names the admitting one.
    view->Listen.Allow = route.Allow ? route.Allow : record.Listen.Allow;
    RunningRoute& running = routes->routes.emplace_back();
    running.label = routeLabel(record, index);
    std::optional<SettingsFailure> failure = buildConnectTls(*view, running.clientTls, workers);
    wipeKeyMaterial(*view);
    if (failure) return failure;
    Result<std::vector<AccessRule>> allow = parseAccessRules(route.Allow, "allow");
    if (!allow) return SettingsFailure{{}, allow.error()};
    running.allow = std::move(allow.value());
    running.backends = backendsOf(record, route.Connect, running.label);
    running.record = std::move(view);
  }
  if (tunnel.serverTls && !routes->hasDefault) {
    refuseUnknownNames(*tunnel.serverTls,
                       [routes](std::string_view serverName) { return routes->table.mayTake(serverName); });
  }
  tunnel.routes = std::move(routes);
  return std::nullopt;
}

}  // namespace

std::optional<SettingsFailure> buildTunnelSettings(Tunnel copy, RunningTunnel& tunnel, size_t workers,
                                                   const FeatureBuilder& addFeatures) {
  const auto keys = std::make_shared<Tunnel>(std::move(copy));
  tunnel.record = keys;
  const Tunnel& record = *keys;
  std::optional<SettingsFailure> failure = buildConnectTls(record, tunnel.clientTls, workers);
  if (!failure && record.Listen.Certs && !record.Listen.Certs->empty())
    failure = buildListenTls(record, tunnel, workers);
  if (!failure && record.Routes) failure = buildRoutes(record, tunnel, workers);
  tunnel.backends = backendsOf(record, record.Connect, record.Routes ? std::string(kDefaultRouteLabel) : std::string());
  tunnel.cap = std::make_shared<ConnectionCap>(record.Listen.MaxConnections);
  if (!failure) {
    if (MaybeError refused = addFeatures(tunnel)) failure = SettingsFailure{{}, *refused};
  }
  for (const auto& feature : tunnel.features) tunnel.writesToBackendFirst |= feature->writesToBackendFirst();
  if (tunnel.routes) {
    for (RunningRoute& route : tunnel.routes->routes) {
      for (const auto& writer : route.writers) route.writesFirst |= writer->writesToBackendFirst();
    }
  }
  // Both sides hold their keys as loaded objects now, and no client reads the texts.
  wipeKeyMaterial(*keys);
  return failure;
}

Error settingsError(const SettingsFailure& failure, const Tunnel& record) {
  if (failure.invalidReport.empty()) return failure.error;
  return Error{reportAsCause(failure.invalidReport, {record.Name()}, failure.error.text)};
}

}  // namespace ferrygate
