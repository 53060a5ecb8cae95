// SPDX-License-Identifier: BSD-2-Clause
#include "daemon/tunnel_features.h"

#include "limits/client_limits.h"
#include "observe/logged_connection.h"
#include "observe/meter_setup.h"
#include "proxy/proxy_protocol.h"

namespace ferrygate {

namespace {

// A route's own connect side may send the PROXY header too.
MaybeError addRouteWriters(RunningTunnel& tunnel) {
  if (!tunnel.routes) return std::nullopt;
  for (RunningRoute& route : tunnel.routes->routes) {
    // Each route is judged by its own record but shares the tunnel's serverTls.
    Result<std::shared_ptr<const ProxyProtocol>> proxy = ProxyProtocol::forTunnel(route.record, tunnel.serverTls);
    if (!proxy) return proxy.error();
    // A null pointer without an error means there is no writer to add for this route.
    if (proxy.value()) route.writers.push_back(std::move(proxy.value()));
  }
  return std::nullopt;
}

}  // namespace

FeatureBuilder tunnelFeatures(FeatureChoice choice, std::shared_ptr<MeteredTunnel>& metering) {
  // choice is copied into the builder, but metering is a reference to the caller's variable, which
  // must still exist when the builder runs. Both callers pass a local that outlives their
  // buildTunnelSettings call.
  return [choice, &metering](RunningTunnel& tunnel) -> MaybeError {
    Result<std::shared_ptr<const ProxyProtocol>> proxy = ProxyProtocol::forTunnel(tunnel.record, tunnel.serverTls);
    if (!proxy) return proxy.error();
    if (proxy.value()) tunnel.features.push_back(std::move(proxy.value()));
    if (MaybeError failed = addRouteWriters(tunnel)) return failed;
    // After the PROXY header, so the source it announces is the one judged.
    Result<std::shared_ptr<ClientLimits>> limits = ClientLimits::forTunnel(*tunnel.record, choice.running);
    if (!limits) return limits.error();
    if (limits.value()) tunnel.features.push_back(limits.value());
    // Marks where the features after the limits begin. If the list started empty and both a PROXY
    // writer and limits were added, told is 2.
    const size_t told = tunnel.features.size();
    if (choice.metered) {
      // The caller gets the same object through metering, so it can call keepCounting once the
      // tunnel is really going to run.
      metering = std::make_shared<MeteredTunnel>(startTunnelMeters(*tunnel.record, choice.workers));
      tunnel.features.push_back(metering);
    }
    tunnel.features.push_back(std::make_shared<LoggedTunnel>(tunnel.record));
    // Done last, since the range must already hold the meters, if any, and the log; the limits
    // themselves and the PROXY writer stay outside it.
    if (limits.value())
      limits.value()->tell({tunnel.features.begin() + static_cast<long>(told), tunnel.features.end()});
    return std::nullopt;
  };
}

}  // namespace ferrygate
