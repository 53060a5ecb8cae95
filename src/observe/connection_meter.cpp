// SPDX-License-Identifier: BSD-2-Clause
#include "observe/connection_meter.h"

#include <utility>

namespace ferrygate {

ConnectionMeter::ConnectionMeter(std::shared_ptr<TunnelMeters> meters, std::shared_ptr<RouteMeters> routes)
    : meters_(std::move(meters)), routes_(std::move(routes)) {
  meters_->mine(meter::kAccepted).add();
}

ConnectionMeter::~ConnectionMeter() { meters_->mine(meter::kEnded).add(); }

void ConnectionMeter::dialFailed(const Error&, DialFailure reason) {
  meters_->mine(meter::kDialFailures + static_cast<size_t>(reason)).add();
  if (reason == DialFailure::tls) {
    meters_->mine(meter::handshakeFailures(TlsSide::connect, static_cast<size_t>(HandshakeFailure::other))).add();
  }
}

void ConnectionMeter::backendHandshakeDone() { meters_->mine(meter::handshakes(TlsSide::connect)).add(); }

void ConnectionMeter::handshakeStarting() { handshakeBegan_ = std::chrono::steady_clock::now(); }

void ConnectionMeter::handshakeEnded(const asio::error_code& failure, HandshakeFailure reason, const SSL* ssl) {
  // A client that never began its handshake is no handshake of the listener's.
  if (ssl == nullptr) return;
  if (failure) {
    meters_->mine(meter::handshakeFailures(TlsSide::listen, static_cast<size_t>(reason))).add();
    return;
  }
  const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - handshakeBegan_;
  meters_->mine(meter::handshakes(TlsSide::listen)).add();
  meters_->mine(meter::kHandshakeNanos).add(static_cast<uint64_t>(took.count()));
  meters_->mine(meter::kHandshakeBucket + meter::handshakeBucket(std::chrono::duration<double>(took).count())).add();
  if (SSL_session_reused(ssl) == 1) meters_->mine(meter::kResumed).add();
}

RelayCounters ConnectionMeter::counters() {
  return {&meters_->mine(meter::relayBytes(RelayDirection::clientToBackend)),
          &meters_->mine(meter::relayBytes(RelayDirection::backendToClient))};
}

// The tunnel's own connect side is counted after the routes.
void ConnectionMeter::routeChosen(const RouteChoice& choice) {
  if (routes_) routes_->taken(choice.index.value_or(routes_->labels().size() - 1)).add();
}

void ConnectionMeter::routeRefused(RouteRefusal refusal) {
  if (routes_) routes_->refused(refusal).add();
}

std::unique_ptr<ConnectionHook> MeteredTunnel::open(const Tcp::socket&, const ClientOrigin&) const {
  return std::make_unique<ConnectionMeter>(meters_, routes_);
}

void MeteredTunnel::acceptFailed() const { meters_->mine(meter::kAcceptErrors).add(); }

void MeteredTunnel::senderRefused(const Tcp::socket&) const { meters_->mine(meter::kProxyRefused).add(); }

void MeteredTunnel::clientRefused(const Tcp::socket&, const ClientOrigin&, ClientRefusal reason) const {
  meters_->mine(meter::kClientRefused + static_cast<size_t>(reason)).add();
}

void MeteredTunnel::sourcesEvicted(uint64_t count) const { meters_->mine(meter::kSourcesEvicted).add(count); }

}  // namespace ferrygate
