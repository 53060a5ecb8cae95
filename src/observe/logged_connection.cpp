// SPDX-License-Identifier: BSD-2-Clause
#include "observe/logged_connection.h"

#include "net/net.h"
#include "observe/connection_log.h"

namespace ferrygate {

namespace {

// The switch covers each named end; the return after it gives every path a value.
ConnectionEnd endOf(RelayEnd end) {
  switch (end) {
    case RelayEnd::clean: return ConnectionEnd::clean;
    case RelayEnd::broken: return ConnectionEnd::reset;
    case RelayEnd::idle: return ConnectionEnd::timeout;
    case RelayEnd::cut: return ConnectionEnd::drain;
  }
  return ConnectionEnd::clean;
}

}  // namespace

// Hands over the facts when no relayEnded has done so before. The other methods test facts_ for
// null because it may have been handed over already.
LoggedConnection::~LoggedConnection() { logConnection(std::move(facts_)); }

void LoggedConnection::handshakeEnded(const asio::error_code& failure, HandshakeFailure reason, const SSL* ssl) {
  noteHandshake(facts_.get(), ssl, failure, reason);
}

void LoggedConnection::backendConnected(const Tcp::socket& backend) { noteBackend(facts_.get(), backend); }

void LoggedConnection::dialFailed(const Error&, DialFailure reason) {
  if (facts_) facts_->dialFailed(reason);
}

void LoggedConnection::routeChosen(const RouteChoice& choice) {
  if (!facts_) return;
  facts_->route = choice.label;
  // Built from the chosen connect record, not from a connected socket, so it is known before any
  // dial succeeds.
  facts_->routeBackend = addressText(shownHost(choice.connect), shownPort(choice.connect));
}

void LoggedConnection::routeRefused(RouteRefusal refusal) {
  if (facts_) facts_->routeRefused(refusal);
}

void LoggedConnection::relayEnded(const RelayTotals& totals) {
  if (!facts_) return;
  // Directions are seen from the client: in is what went to the backend, out is what went back.
  facts_->bytesIn = totals.toBackend;
  facts_->bytesOut = totals.toClient;
  // An end that an earlier event set to something other than clean is kept; only a clean one takes
  // the relay's, so an idle relay turns clean into timeout.
  if (facts_->end == ConnectionEnd::clean) facts_->end = endOf(totals.end);
  // Written as the relay ends, without waiting for this object to be destroyed; facts_ must not be
  // used after this.
  logConnection(std::move(facts_));
}

std::unique_ptr<ConnectionHook> LoggedTunnel::open(const Tcp::socket& client, const ClientOrigin& origin) const {
  std::unique_ptr<ConnectionFacts> facts = openFacts(record_, client);
  // Without facts there is nothing to gather, so the connection gets no hook at all.
  if (!facts) return nullptr;
  // An address announced for the client takes precedence over what openFacts recorded from the
  // socket.
  if (origin.announced) facts->client = origin.announced;
  return std::make_unique<LoggedConnection>(std::move(facts));
}

// No LoggedConnection is made for a refused client, so the facts are opened, filled and written in
// this one call.
void LoggedTunnel::clientRefused(const Tcp::socket& client, const ClientOrigin& origin, ClientRefusal reason) const {
  std::unique_ptr<ConnectionFacts> facts = openFacts(record_, client);
  if (!facts) return;
  if (origin.announced) facts->client = origin.announced;
  facts->end = ConnectionEnd::clientRefused;
  facts->refusal = reason;
  logConnection(std::move(facts));
}

void LoggedTunnel::senderRefused(const Tcp::socket& client) const {
  std::unique_ptr<ConnectionFacts> facts = openFacts(record_, client);
  // Only the field access needs the null test; the pointer is passed on either way. No origin is
  // given here, so the client stays as openFacts recorded it.
  if (facts) facts->end = ConnectionEnd::proxyRefused;
  logConnection(std::move(facts));
}

}  // namespace ferrygate
