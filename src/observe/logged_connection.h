// SPDX-License-Identifier: BSD-2-Clause
// observe/logged_connection.h — the connection log as a feature of a tunnel: each connection's facts are
// gathered from its events and its line is written at its end (observe/connection_log.h says which lines
// the "log" mode takes).
#pragma once
#include <memory>

#include "config/model.h"
#include "hooks/connection_hooks.h"
#include "observe/connection_facts.h"

namespace ferrygate {

class LoggedConnection final : public ConnectionHook {
 public:
  explicit LoggedConnection(std::unique_ptr<ConnectionFacts> facts) : facts_(std::move(facts)) {}
  LoggedConnection(const LoggedConnection&) = delete;
  LoggedConnection& operator=(const LoggedConnection&) = delete;
  // A connection that ended before a relay (a failed handshake or dial) is written now.
  ~LoggedConnection() override;

  void handshakeEnded(const asio::error_code& failure, HandshakeFailure reason, const SSL* ssl) override;
  void backendConnected(const Tcp::socket& backend) override;
  void dialFailed(const Error& error, DialFailure reason) override;
  void routeChosen(const RouteChoice& choice) override;
  void routeRefused(RouteRefusal refusal) override;
  void relayEnded(const RelayTotals& totals) override;

 private:
  std::unique_ptr<ConnectionFacts> facts_;
};

class LoggedTunnel final : public TunnelFeature {
 public:
  explicit LoggedTunnel(std::shared_ptr<const Tunnel> record) : record_(std::move(record)) {}

  // None while the log is off.
  std::unique_ptr<ConnectionHook> open(const Tcp::socket& client, const ClientOrigin& origin) const override;
  void senderRefused(const Tcp::socket& client) const override;
  void clientRefused(const Tcp::socket& client, const ClientOrigin& origin, ClientRefusal reason) const override;

 private:
  std::shared_ptr<const Tunnel> record_;
};

}  // namespace ferrygate
