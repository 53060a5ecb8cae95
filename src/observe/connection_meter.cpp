#include "observe/connection_meter.h"

#include <utility>

#include "tls/failure_reasons.h"

namespace ferrygate {

ConnectionMeter::ConnectionMeter(std::shared_ptr<TunnelMeters> meters) : meters_(std::move(meters)) {
  if (meters_) meters_->mine(meter::kAccepted).add();
}

ConnectionMeter::ConnectionMeter(ConnectionMeter&& other) noexcept
    : meters_(std::move(other.meters_)), handshakeBegan_(other.handshakeBegan_) {}

ConnectionMeter::~ConnectionMeter() {
  if (meters_) meters_->mine(meter::kEnded).add();
}

// A backend's failed handshake is counted on the connect side too; its reason is only known as "tls".
void ConnectionMeter::dialFailed(const Error& error) {
  if (!meters_) return;
  const DialFailure reason = classifyDialFailure(error);
  meters_->mine(meter::kDialFailures + static_cast<size_t>(reason)).add();
  if (reason == DialFailure::Tls) {
    meters_->mine(meter::handshakeFailures(TlsSide::connect, static_cast<size_t>(HandshakeFailure::Other))).add();
  }
}

void ConnectionMeter::backendHandshakeDone() {
  if (meters_) meters_->mine(meter::handshakes(TlsSide::connect)).add();
}

void ConnectionMeter::handshakeStarting() {
  if (meters_) handshakeBegan_ = std::chrono::steady_clock::now();
}

void ConnectionMeter::handshakeEnded(const asio::error_code& error, const SSL* ssl) {
  if (!meters_) return;
  if (error) {
    meters_->mine(meter::handshakeFailures(TlsSide::listen, static_cast<size_t>(classifyHandshakeFailure(error, ssl))))
        .add();
    return;
  }
  const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - handshakeBegan_;
  meters_->mine(meter::handshakes(TlsSide::listen)).add();
  meters_->mine(meter::kHandshakeNanos).add(static_cast<uint64_t>(took.count()));
  meters_->mine(meter::kHandshakeBucket + meter::handshakeBucket(std::chrono::duration<double>(took).count())).add();
  if (SSL_session_reused(ssl) == 1) meters_->mine(meter::kResumed).add();
}

RelayMeter ConnectionMeter::relay() const {
  if (!meters_) return {};
  return {&meters_->mine(meter::relayBytes(RelayDirection::clientToBackend)),
          &meters_->mine(meter::relayBytes(RelayDirection::backendToClient))};
}

}  // namespace ferrygate
