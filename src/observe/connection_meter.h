// observe/connection_meter.h — what one accepted connection adds to its tunnel's counters: its start and end,
// the listener's handshake (duration, resumption, failure reason) and the backend dial. Without metrics every
// call is one test of a null pointer. It shares the ownership of the counters it counts into, so its end is
// counted even when a reload has replaced the settings it was accepted with.
#pragma once
#include <openssl/ssl.h>
#include <asio/error_code.hpp>

#include <chrono>
#include <memory>

#include "base/error.h"
#include "observe/meters.h"

namespace ferrygate {

class ConnectionMeter {
 public:
  // Counts the connection as accepted and active; `meters` may be null.
  explicit ConnectionMeter(std::shared_ptr<TunnelMeters> meters);
  ConnectionMeter(ConnectionMeter&& other) noexcept;
  ConnectionMeter& operator=(ConnectionMeter&&) = delete;
  // Counts the connection's end (a moved-from meter counts nothing).
  ~ConnectionMeter();

  // The backend could not be reached (or its TLS handshake failed).
  void dialFailed(const Error& error);
  // The backend's TLS handshake completed.
  void backendHandshakeDone();
  // Around the listener's handshake; `ssl` is the connection's, still alive.
  void handshakeStarting();
  void handshakeEnded(const asio::error_code& error, const SSL* ssl);
  // The relay's byte counters on this worker.
  RelayMeter relay() const;

 private:
  std::shared_ptr<TunnelMeters> meters_;
  std::chrono::steady_clock::time_point handshakeBegan_;
};

}  // namespace ferrygate
