// SPDX-License-Identifier: BSD-2-Clause
// observe/connection_meter.h — the metrics as a feature of a tunnel: what each accepted connection adds to
// its tunnel's counters (its start and end, the listener's handshake with its duration, resumption and
// failure reason, the backend dial, the bytes relayed), and the tunnel's own events. A connection shares
// the ownership of the counters it counts into, so its end is counted even when a reload has replaced the
// settings it was accepted with.
#pragma once
#include <chrono>
#include <memory>

#include "hooks/connection_hooks.h"
#include "observe/meters.h"

namespace ferrygate {

class ConnectionMeter final : public ConnectionHook {
 public:
  // Counts the connection as accepted and active.
  ConnectionMeter(std::shared_ptr<TunnelMeters> meters, std::shared_ptr<RouteMeters> routes);
  ConnectionMeter(const ConnectionMeter&) = delete;
  ConnectionMeter& operator=(const ConnectionMeter&) = delete;
  // Counts the connection's end.
  ~ConnectionMeter() override;

  void handshakeStarting() override;
  void handshakeEnded(const asio::error_code& failure, HandshakeFailure reason, const SSL* ssl) override;
  void backendHandshakeDone() override;
  // A backend's failed handshake is counted on the connect side too; its reason is only known as "tls".
  void dialFailed(const Error& error, DialFailure reason) override;
  // The relay's byte counters on this worker.
  RelayCounters counters() override;
  void routeChosen(const RouteChoice& choice) override;
  void routeRefused(RouteRefusal refusal) override;

 private:
  std::shared_ptr<TunnelMeters> meters_;
  std::shared_ptr<RouteMeters> routes_;  // none without routes
  std::chrono::steady_clock::time_point handshakeBegan_;
};

class MeteredTunnel final : public TunnelFeature {
 public:
  explicit MeteredTunnel(std::shared_ptr<TunnelMeters> meters)
      : meters_(std::move(meters)), routes_(meters_->routes()) {}

  // The counters of the tunnel known by the same label, when a reload keeps it, so its counts go on
  // (meterRegistry.keep); called before the feature is put to use.
  void keepCounting() {
    meters_ = meterRegistry.keep(std::move(meters_));
    routes_ = meters_->routes();
  }

  std::unique_ptr<ConnectionHook> open(const Tcp::socket& client, const ClientOrigin& origin) const override;
  void acceptFailed() const override;
  void senderRefused(const Tcp::socket& client) const override;
  void clientRefused(const Tcp::socket& client, const ClientOrigin& origin, ClientRefusal reason) const override;
  void sourcesEvicted(uint64_t count) const override;

 private:
  std::shared_ptr<TunnelMeters> meters_;
  std::shared_ptr<RouteMeters> routes_;  // the meters' own, read once rather than under their lock per client
};

}  // namespace ferrygate
