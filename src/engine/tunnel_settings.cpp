// SPDX-License-Identifier: BSD-2-Clause
#include "engine/tunnel_settings.h"

#include "admission/connection_cap.h"
#include "base/fixed_texts.h"
#include "base/format.h"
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

}  // namespace

std::optional<SettingsFailure> buildTunnelSettings(Tunnel copy, RunningTunnel& tunnel, size_t workers,
                                                   const FeatureBuilder& addFeatures) {
  const auto keys = std::make_shared<Tunnel>(std::move(copy));
  tunnel.record = keys;
  const Tunnel& record = *keys;
  std::optional<SettingsFailure> failure;
  if (record.Connect.ConnectTLS) {
    CustomSettings custom;
    if (MaybeError invalid = applyCustom(record.Connect.Custom, custom)) {
      failure = SettingsFailure{texts::kConnectSettingsInvalid, *invalid};
    } else {
      tunnel.clientTls = prepareClientTls(record, custom, workers);
    }
  }
  if (!failure && record.Listen.Certs && !record.Listen.Certs->empty())
    failure = buildListenTls(record, tunnel, workers);
  tunnel.cap = std::make_shared<ConnectionCap>(record.Listen.MaxConnections);
  if (!failure) {
    if (MaybeError refused = addFeatures(tunnel)) failure = SettingsFailure{{}, *refused};
  }
  for (const auto& feature : tunnel.features) tunnel.writesToBackendFirst |= feature->writesToBackendFirst();
  // Both sides hold their keys as loaded objects now, and no client reads the texts.
  wipeKeyMaterial(*keys);
  return failure;
}

Error settingsError(const SettingsFailure& failure, const Tunnel& record) {
  if (failure.invalidReport.empty()) return failure.error;
  return Error{reportAsCause(failure.invalidReport, {record.Name()}, failure.error.text)};
}

}  // namespace ferrygate
