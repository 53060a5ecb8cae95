// SPDX-License-Identifier: BSD-2-Clause
#include "hooks/connection_hooks.h"

namespace ferrygate {

// Passes the events of one connection to the hooks its tunnel's features opened, and turns refusal
// reasons into fixed words. The constructor collects the hooks once; each later event walks that
// list in feature order, and a hook's call returns before the next hook hears the event. With no
// hooks the loops do nothing. A client's address is the announced source if there is one, else the
// socket's peer, where a failed lookup gives a default endpoint instead of an exception.
Tcp::endpoint ClientOrigin::address(Tcp::socket& socket) const {
  if (announced) return *announced;
  asio::error_code ignored;
  return socket.remote_endpoint(ignored);
}

std::string_view refusalLabel(ClientRefusal reason) {
  switch (reason) {
    case ClientRefusal::sourceDenied: return "source_denied";
    case ClientRefusal::clientLimit: return "client_limit";
    case ClientRefusal::clientRate: return "client_rate";
  }
  // Reached only by a value outside the enum; without a default case, compilers can warn when a
  // new reason has no word.
  return "source_denied";
}

ConnectionHooks::ConnectionHooks(const TunnelFeatures& features, const Tcp::socket& client,
                                 const ClientOrigin& origin) {
  for (const auto& feature : features) {
    // Null hooks are dropped here, so the loops below can call every stored hook unchecked.
    if (std::unique_ptr<ConnectionHook> hook = feature->open(client, origin)) hooks_.push_back(std::move(hook));
  }
}

void ConnectionHooks::handshakeStarting() {
  for (const auto& hook : hooks_) hook->handshakeStarting();
}

// The reason is told apart once, for every hook.
void ConnectionHooks::handshakeEnded(const asio::error_code& failure, const SSL* ssl) {
  if (hooks_.empty()) return;
  // After a success `other` is only a filler, so a hook has to test `failure` before it reads the
  // reason.
  const HandshakeFailure reason = failure ? classifyHandshakeFailure(failure, ssl) : HandshakeFailure::other;
  for (const auto& hook : hooks_) hook->handshakeEnded(failure, reason, ssl);
}

void ConnectionHooks::backendConnected(const Tcp::socket& backend) {
  for (const auto& hook : hooks_) hook->backendConnected(backend);
}

void ConnectionHooks::backendHandshakeDone() {
  for (const auto& hook : hooks_) hook->backendHandshakeDone();
}

void ConnectionHooks::routeChosen(const RouteChoice& choice) {
  for (const auto& hook : hooks_) hook->routeChosen(choice);
}

void ConnectionHooks::routeRefused(RouteRefusal refusal) {
  for (const auto& hook : hooks_) hook->routeRefused(refusal);
}

void ConnectionHooks::dialFailed(const DialError& error) {
  for (const auto& hook : hooks_) hook->dialFailed(error, error.reason);
}

void ConnectionHooks::relayEnded(const RelayTotals& totals) {
  for (const auto& hook : hooks_) hook->relayEnded(totals);
}

RelayCounters ConnectionHooks::counters() {
  for (const auto& hook : hooks_) {
    const RelayCounters counted = hook->counters();
    // One counter is enough to end the search: if a hook sets toBackend alone, toClient stays null
    // and that direction goes uncounted.
    if (counted.toBackend != nullptr || counted.toClient != nullptr) return counted;
  }
  return {};
}

std::string_view routeRefusalLabel(RouteRefusal refusal) {
  switch (refusal) {
    case RouteRefusal::noRoute: return "no_route";
    case RouteRefusal::notTls: return "not_tls";
    case RouteRefusal::malformed: return "malformed";
    case RouteRefusal::noSni: return "no_sni";
    case RouteRefusal::badSni: return "bad_sni";
    case RouteRefusal::tooLarge: return "too_large";
    case RouteRefusal::truncated: return "truncated";
    case RouteRefusal::timeout: return "timeout";
    case RouteRefusal::allow: return "allow";
  }
  return "no_route";
}

}  // namespace ferrygate
