// SPDX-License-Identifier: BSD-2-Clause
// hooks/connection_hooks.h — how a feature acts on a tunnel's connections without the engine naming it. A
// feature of a tunnel may take a set-up step before anything is read from the client and one before
// anything is written to the backend, and it may give each connection a hook of its own that hears the
// connection's events. Steps may wait; events never do.
#pragma once
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/owned_counter.h"
#include "config/model.h"
#include "net/byte_stream.h"
#include "net/plain_connection.h"
#include "tls/failure_reasons.h"

namespace ferrygate {

// Who the client is for the rest of its connection.
struct ClientOrigin {
  // The source a balancer's header announced; none: the peer of the accepted socket.
  std::optional<Tcp::endpoint> announced;
  // The client's place among its source's open connections, taken by a set-up step; given back when the last
  // copy of the origin goes, so however the connection ends.
  std::shared_ptr<const void> place;

  // The announced source, else the socket's peer.
  Tcp::endpoint address(Tcp::socket& socket) const;
};

// Why a client was turned away before anything was read from it: its source is not let in ("source-allow",
// "source-deny"), has as many connections open as it may, or opens them faster than it may.
enum class ClientRefusal { sourceDenied, clientLimit, clientRate };

// "source_denied", "client_limit", "client_rate": the word the metrics and the connection log show.
std::string_view refusalLabel(ClientRefusal reason);

// How a relay ended: both directions in order; a side failed or was reset (or a TLS side ended without its
// closure alert); "idle-timeout" stopped it; or the process ended while it ran, and both sides were reset.
enum class RelayEnd { clean, broken, idle, cut };

struct RelayTotals {
  uint64_t toBackend = 0;  // bytes relayed from the client to the backend
  uint64_t toClient = 0;   // from the backend to the client
  RelayEnd end = RelayEnd::clean;
};

// Where a relay adds the bytes it moves, on its worker, as it writes them; null: not counted.
struct RelayCounters {
  OwnedCounter* toBackend = nullptr;
  OwnedCounter* toClient = nullptr;
};

// Why a tunnel with routes closed a client without a dial: no route takes it (and the tunnel has no connect
// of its own), a pass-through listener's client sent no usable hello (see routes/client_hello.h), or the
// chosen route's "allow" rules refused its certificate.
enum class RouteRefusal { noRoute, notTls, malformed, noSni, badSni, tooLarge, truncated, timeout, allow };
inline constexpr size_t kRouteRefusals = static_cast<size_t>(RouteRefusal::allow) + 1;

// "no_route", "not_tls", "malformed", "no_sni", "bad_sni", "too_large", "truncated", "timeout", "allow".
std::string_view routeRefusalLabel(RouteRefusal refusal);

// The route a client of a tunnel with routes goes by: its label in the metrics and the log (its name, else
// its index), and the backend it is dialled to. `index` is none for the tunnel's own connect.
struct RouteChoice {
  std::optional<size_t> index;
  std::string_view label;
  const TCPConnect& connect;
};

// One feature's part in one connection: made once the client's set-up steps let it in, freed when the
// connection ends (after the relay, or when it is closed before one).
class ConnectionHook {
 public:
  virtual ~ConnectionHook() = default;

  // The listener's TLS handshake is about to begin.
  virtual void handshakeStarting() {}
  // It ended: `failure` is none, or why, with its reason; `ssl` is the connection's, null when the client
  // left or ran out of time before it began.
  virtual void handshakeEnded([[maybe_unused]] const asio::error_code& failure,
                              [[maybe_unused]] HandshakeFailure reason, [[maybe_unused]] const SSL* ssl) {}
  // The backend's TCP connection is up.
  virtual void backendConnected([[maybe_unused]] const Tcp::socket& backend) {}
  // A TLS backend's handshake completed.
  virtual void backendHandshakeDone() {}
  // A tunnel with routes chose the client's route, before its dial.
  virtual void routeChosen([[maybe_unused]] const RouteChoice& choice) {}
  // Or closed it without a dial.
  virtual void routeRefused([[maybe_unused]] RouteRefusal refusal) {}
  // The backend could not be reached, or its TLS handshake failed.
  virtual void dialFailed([[maybe_unused]] const Error& error, [[maybe_unused]] DialFailure reason) {}
  virtual void relayEnded([[maybe_unused]] const RelayTotals& totals) {}
  // Where the relay counts its bytes as they move; asked once, when the relay starts.
  virtual RelayCounters counters() { return {}; }
};

// A feature of one tunnel, built with its settings and kept while any of its connections lasts.
class TunnelFeature {
 public:
  virtual ~TunnelFeature() = default;

  enum class ClientStep {
    go,       // on with the connection
    close,    // close the client without a dial or a word
    refused,  // close it, and tell every feature (senderRefused): its peer may not connect this way
  };
  // Before anything is read from the client, in the order of the features.
  virtual asio::awaitable<ClientStep> beforeClientRead([[maybe_unused]] Tcp::socket& client,
                                                       [[maybe_unused]] ClientOrigin& origin) const {
    co_return ClientStep::go;
  }
  // Whether beforeBackendWrite writes: the backend is then dialled as TCP alone, and a TLS backend's handshake
  // follows the steps, after the client's own handshake.
  virtual bool writesToBackendFirst() const { return false; }
  // Before anything else is written to the backend: an error ends the connection as a failed dial.
  virtual asio::awaitable<MaybeError> beforeBackendWrite([[maybe_unused]] PlainConnection& backend,
                                                         [[maybe_unused]] Tcp::socket& client,
                                                         [[maybe_unused]] SSL* clientTls,
                                                         [[maybe_unused]] const ClientOrigin& origin) const {
    co_return std::nullopt;
  }
  // The connection's hook, or none when the feature has nothing to do with it.
  virtual std::unique_ptr<ConnectionHook> open([[maybe_unused]] const Tcp::socket& client,
                                               [[maybe_unused]] const ClientOrigin& origin) const {
    return nullptr;
  }
  // Events of the tunnel rather than of one connection.
  virtual void acceptFailed() const {}
  virtual void senderRefused([[maybe_unused]] const Tcp::socket& client) const {}
  // A feature's set-up step turned the client away, and closes it.
  virtual void clientRefused([[maybe_unused]] const Tcp::socket& client, [[maybe_unused]] const ClientOrigin& origin,
                             [[maybe_unused]] ClientRefusal reason) const {}
  // A feature forgot `count` idle sources to keep its table of sources within its bound.
  virtual void sourcesEvicted([[maybe_unused]] uint64_t count) const {}
};

using TunnelFeatures = std::vector<std::shared_ptr<const TunnelFeature>>;

// The hooks of one connection, each event passed to all of them in the order of the features.
class ConnectionHooks {
 public:
  ConnectionHooks() = default;
  ConnectionHooks(const TunnelFeatures& features, const Tcp::socket& client, const ClientOrigin& origin);

  void handshakeStarting();
  void handshakeEnded(const asio::error_code& failure, const SSL* ssl);
  void backendConnected(const Tcp::socket& backend);
  void backendHandshakeDone();
  void routeChosen(const RouteChoice& choice);
  void routeRefused(RouteRefusal refusal);
  void dialFailed(const DialError& error);
  void relayEnded(const RelayTotals& totals);
  // The counters of the first hook that keeps them.
  RelayCounters counters();

 private:
  std::vector<std::unique_ptr<ConnectionHook>> hooks_;
};

}  // namespace ferrygate
