// SPDX-License-Identifier: BSD-2-Clause
// engine/tunnel_settings.h — what one tunnel's connections need, built once from its record: the record
// itself, the TLS settings of both sides and the tunnel's features. The start and a reload build them the
// same way.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "config/model.h"
#include "hooks/connection_hooks.h"
#include "routes/tunnel_routes.h"

namespace ferrygate {

class ServerTls;
class ClientTls;
class ConnectionCap;

// One started tunnel as its connections see it: its own copy of the record and the TLS settings built
// once at its start (none for a plain side).
struct RunningTunnel {
  std::shared_ptr<const Tunnel> record;
  std::shared_ptr<ServerTls> serverTls;
  std::shared_ptr<ClientTls> clientTls;
  std::shared_ptr<ConnectionCap> cap;          // "max-connections"; counts the open relays, limit or none
  TunnelFeatures features;                     // what the configuration adds to each connection, in order
  bool writesToBackendFirst = false;           // a feature writes to the backend before the relay does
  std::shared_ptr<TunnelRoutes> routes;        // "routes"; none without them
  std::shared_ptr<const BackendSet> backends;  // the tunnel's own "backends"; none without them

  // The tunnel's own connect side.
  BackendPlan plan() const {
    return {&record->Connect, backends.get(), clientTls.get(), &features, writesToBackendFirst};
  }
};

// Adds the tunnel's features (and its routes' writers), its TLS settings built and its record not yet wiped;
// an error fails the build.
using FeatureBuilder = std::function<MaybeError(RunningTunnel& tunnel)>;

// Why a tunnel's settings could not be built: an invalid custom text (`invalidReport` names the side, with
// the tunnel label as its argument) or another error of its TLS settings.
struct SettingsFailure {
  std::string_view invalidReport;  // empty when `error` is not about a custom text
  Error error;
};

// Builds the settings of `record` into `tunnel`, the connect side's custom text first and the listen
// side's once its certificates are loaded, with its connection cap and the features `addFeatures` gives it;
// then wipes the key texts and pass phrases of the record, which no connection reads.
std::optional<SettingsFailure> buildTunnelSettings(Tunnel record, RunningTunnel& tunnel, size_t workers,
                                                   const FeatureBuilder& addFeatures);

// The failure as one error text: an invalid custom text with its report.
Error settingsError(const SettingsFailure& failure, const Tunnel& record);

}  // namespace ferrygate
