// engine/tunnel_settings.h — what one tunnel's connections need, built once from its record: the record
// itself and the TLS settings of both sides. The start and a reload build them the same way.
#pragma once
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "config/address_prefixes.h"
#include "config/model.h"

namespace ferrygate {

class ServerTls;
class ClientTls;
class TunnelMeters;
class ConnectionCap;

// One started tunnel as its connections see it: its own copy of the record and the TLS settings built
// once at its start (none for a plain side).
struct RunningTunnel {
  std::shared_ptr<const Tunnel> record;
  std::shared_ptr<ServerTls> serverTls;
  std::shared_ptr<ClientTls> clientTls;
  std::shared_ptr<TunnelMeters> meters;     // none without the metrics endpoint
  std::shared_ptr<ConnectionCap> cap;       // "max-connections"; counts the open relays, limit or none
  std::vector<AddressPrefix> proxySenders;  // "accept-proxy-from"; empty: every sender
};

// Why a tunnel's settings could not be built: an invalid custom text (`invalidReport` names the side, with
// the tunnel label as its argument) or another error of its TLS settings.
struct SettingsFailure {
  std::string_view invalidReport;  // empty when `error` is not about a custom text
  Error error;
};

// Builds the settings of `record` into `tunnel`, the connect side's custom text first and the listen
// side's once its certificates are loaded, with its connection cap and, when `metered` (the configuration
// has the metrics endpoint), counters for each of `workers`; then wipes the key texts and pass phrases of the
// record, which no connection reads.
std::optional<SettingsFailure> buildTunnelSettings(Tunnel record, RunningTunnel& tunnel, size_t workers, bool metered);

// The failure as one error text: an invalid custom text with its report.
Error settingsError(const SettingsFailure& failure, const Tunnel& record);

}  // namespace ferrygate
