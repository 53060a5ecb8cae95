// SPDX-License-Identifier: BSD-2-Clause
#include "engine/service.h"

#include <sys/socket.h>

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "admission/admission.h"
#include "backends/backend_dial.h"
#include "base/console.h"
#include "engine/relay.h"
#include "net/net.h"
#include "net/plain_connection.h"
#include "routes/hello_peek.h"
#include "tls/access_check.h"
#include "tls/tls_client.h"
#include "tls/tls_server.h"

namespace ferrygate {

namespace {

// What is held for a connection until it ends, besides its sockets: the settings it was accepted with, its set-up
// deadline and place under the tunnel's cap, who the client is, and its features' hooks.
struct ConnectionHold {
  // The settings the client was accepted with, kept until its relay ends whatever a reload does meanwhile.
  std::shared_ptr<const RunningTunnel> settings;
  Admitted admitted;
  ClientOrigin origin;
  ConnectionHooks hooks;
  RelayOnBackend relayOnBackend;            // with "backends": the one dialled counts this relay
  const Backend* dialledBackend = nullptr;  // with "backends": the one that answered
};

// What ends with the relay: the connection's hooks, its place under the tunnel's cap and its settings.
struct RelayedConnection final : RelayHold {
  explicit RelayedConnection(ConnectionHold held) : hold(std::move(held)) {}
  void ended(const RelayTotals& totals) override { hold.hooks.relayEnded(totals); }
  ConnectionHold hold;
};

// The relay runs on its own, so the frames of the connection's set-up are freed while it lasts.
template <ByteStream Client, ByteStream Backend>
void startRelay(Client client, Backend backend, const RunningTunnel& tunnel, ConnectionHold hold) {
  RelayOptions relay{hold.hooks.counters(), std::chrono::seconds(tunnel.record->Listen.IdleTimeout),
                     std::make_unique<RelayedConnection>(std::move(hold))};
  pipeAndClose(std::move(client), std::move(backend), std::move(relay));
}

// A failed dial (or a TLS backend's failed handshake) closes the client without sending it anything.
template <ByteStream Client>
asio::awaitable<void> endUndialled(Client& client, ConnectionHold& hold, const DialError& error) {
  hold.hooks.dialFailed(error);
  co_await client.farewell();
  client.close();
}

// Dials the plan's connect side: its own address, or with "backends" the first of them that answers.
template <typename Stream, typename Dial>
asio::awaitable<Result<Stream, DialError>> dialPlanned(BackendPlan plan, Deadline deadline, ConnectionHold& hold,
                                                       Dial dial) {
  if (plan.backends == nullptr) co_return co_await dial(plan.connect->Addr, plan.connect->Port, deadline);
  BackendDialled<Stream> dialled = co_await dialBackends<Stream>(*plan.backends, deadline, dial);
  hold.relayOnBackend = std::move(dialled.relay);
  hold.dialledBackend = dialled.backend;
  co_return std::move(dialled.stream);
}

asio::awaitable<Result<PlainConnection, DialError>> dialPlainPlanned(const BackendPlan& plan, Deadline deadline,
                                                                     ConnectionHold& hold) {
  return dialPlanned<PlainConnection>(plan, deadline, hold, [](std::string_view host, int64_t port, Deadline until) {
    return dialPlain(host, port, until);
  });
}

asio::awaitable<Result<TlsConnection, DialError>> dialTlsPlanned(const BackendPlan& plan, Deadline deadline,
                                                                 ConnectionHold& hold) {
  ClientTls& tls = *plan.clientTls;
  return dialPlanned<TlsConnection>(plan, deadline, hold, [&tls](std::string_view host, int64_t port, Deadline until) {
    return dialTls(tls, host, port, until);
  });
}

inline SSL* tlsOf(PlainConnection&) { return nullptr; }
inline SSL* tlsOf(TlsConnection& stream) { return stream.ssl(); }

// Features that write to the backend first (a PROXY header) do so now, after the client's handshake; a TLS
// backend's handshake follows them, with its own deadline of the connect timeout.
template <ByteStream Client>
asio::awaitable<void> writeFirstThenRelay(Client client, PlainConnection backend, BackendPlan plan,
                                          const RunningTunnel& tunnel, ConnectionHold hold) {
  for (const auto& feature : *plan.writers) {
    if (MaybeError failed =
            co_await feature->beforeBackendWrite(backend, client.socket(), tlsOf(client), hold.origin)) {
      backend.close();
      co_await endUndialled(client, hold, DialError{*failed, DialFailure::other});
      co_return;
    }
  }
  if (plan.clientTls == nullptr) {
    startRelay(std::move(client), std::move(backend), tunnel, std::move(hold));
    co_return;
  }
  const TCPConnect& connect = *plan.connect;
  const Backend* dialled = hold.dialledBackend;
  Result<TlsConnection, DialError> tls =
      co_await backendHandshake(*plan.clientTls, std::move(backend.socket()), dialled ? dialled->host : connect.Addr,
                                dialled ? dialled->port : connect.Port, Deadline::afterSeconds(connect.Timeout));
  if (warnIf(tls.err(), "Failed to dial to backend server: %s.", {tunnel.record->Name()})) {
    backend.close();
    co_await endUndialled(client, hold, tls.error());
    co_return;
  }
  hold.hooks.backendHandshakeDone();
  startRelay(std::move(client), std::move(tls.value()), tunnel, std::move(hold));
}

// Starts the relay, once the features that write to the backend first have done so.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> passOn(Client client, Backend backend, BackendPlan plan, const RunningTunnel& tunnel,
                             ConnectionHold hold) {
  if constexpr (std::same_as<Backend, PlainConnection>) {
    if (plan.writesFirst) {
      co_await writeFirstThenRelay(std::move(client), std::move(backend), plan, tunnel, std::move(hold));
      co_return;
    }
  }
  startRelay(std::move(client), std::move(backend), tunnel, std::move(hold));
}

// Closes a client whose handshake failed, and its backend: a TLS backend is past its handshake, so it
// gets its closure alert as at the end of every relay.
template <ByteStream Backend, ByteStream Client>
asio::awaitable<void> closeUnrelayed(Backend& backend, Client& client) {
  co_await backend.farewell();
  backend.close();
  client.close();
}

// Whether a client's first bytes (or its end) are there already, so its TLS state can be made without a
// wait: clients accepted in a batch have mostly sent their hello by the time their set-up gets to it.
bool firstBytesArrived(Tcp::socket& socket) {
  char first = 0;
  return recv(socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

// OpenSSL allocates its buffers with a connection's TLS state, so a client that has sent nothing costs
// none: its TLS stream is made once its first bytes (or its end) can be read. The error: it left first, or
// ran out of time.
asio::awaitable<asio::error_code> awaitFirstBytes(PlainConnection& client, const Admitted& admitted) {
  if (firstBytesArrived(client.socket())) co_return asio::error_code();
  const std::optional<Waited> readable = co_await withinSetup(client.waitRead(), admitted);
  co_return readable ? std::get<0>(*readable) : asio::error::timed_out;
}

// The listener's handshake with its client, told to the hooks; no error when it completed.
asio::awaitable<asio::error_code> listenerHandshake(TlsConnection& stream, ConnectionHold& hold) {
  hold.hooks.handshakeStarting();
  const std::optional<asio::error_code> ended = co_await withinSetup(serverHandshake(stream), hold.admitted);
  const asio::error_code handshake = ended.value_or(asio::error::timed_out);
  hold.hooks.handshakeEnded(handshake, stream.ssl());
  co_return handshake;
}

// Relays one client once its backend is connected (a TLS listener's client does its handshake first), or
// reports why the backend could not be reached and closes the client without sending it anything.
template <ByteStream Backend>
asio::awaitable<void> relayClient(PlainConnection client, Result<Backend, DialError> backend,
                                  const RunningTunnel& tunnel, ConnectionHold hold) {
  if (warnIf(backend.err(), "Failed to dial to backend server: %s.", {tunnel.record->Name()})) {
    hold.hooks.dialFailed(backend.error());
    client.close();
    co_return;
  }
  hold.hooks.backendConnected(backend.value().socket());
  if (tunnel.clientTls && !tunnel.writesToBackendFirst) hold.hooks.backendHandshakeDone();
  if (!tunnel.serverTls) {
    co_await passOn(std::move(client), std::move(backend.value()), tunnel.plan(), tunnel, std::move(hold));
    co_return;
  }
  if (const asio::error_code left = co_await awaitFirstBytes(client, hold.admitted)) {
    co_await closeUnrelayed(backend.value(), client);
    hold.hooks.handshakeEnded(left, nullptr);
    co_return;
  }
  TlsConnection stream = makeServerStream(*tunnel.serverTls, std::move(client.socket()));
  if (co_await listenerHandshake(stream, hold)) {
    co_await closeUnrelayed(backend.value(), stream);
    co_return;
  }
  co_await passOn(std::move(stream), std::move(backend.value()), tunnel.plan(), tunnel, std::move(hold));
}

// The backend a route tunnel's client goes to, once its hello or handshake told which.
struct ChosenRoute {
  BackendPlan plan;
  RouteChoice choice;
  const std::vector<AccessRule>* allow = nullptr;  // the route's own rules; none for the tunnel's connect
};

// The first route that takes the client, else the tunnel's own connect side when it has one.
std::optional<ChosenRoute> chooseRoute(const RunningTunnel& tunnel, std::string_view serverName,
                                       std::span<const std::string_view> protocols) {
  const TunnelRoutes& routes = *tunnel.routes;
  if (const std::optional<size_t> index = routes.table.match(serverName, protocols)) {
    const RunningRoute& route = routes.routes[*index];
    return ChosenRoute{route.plan(), {index, route.label, route.record->Connect}, &route.allow};
  }
  if (!routes.hasDefault) return std::nullopt;
  return ChosenRoute{tunnel.plan(), {std::nullopt, kDefaultRouteLabel, tunnel.record->Connect}, nullptr};
}

// Relays a route tunnel's client to its dialled backend; a failed dial is reported and closes the client
// without sending it anything of the backend's.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> relayDialled(Client client, Result<Backend, DialError> backend, BackendPlan plan,
                                   const RunningTunnel& tunnel, ConnectionHold hold) {
  if (warnIf(backend.err(), "Failed to dial to backend server: %s.", {tunnel.record->Name()})) {
    co_await endUndialled(client, hold, backend.error());
    co_return;
  }
  hold.hooks.backendConnected(backend.value().socket());
  if constexpr (std::same_as<Backend, TlsConnection>) hold.hooks.backendHandshakeDone();
  co_await passOn(std::move(client), std::move(backend.value()), plan, tunnel, std::move(hold));
}

// Dials the chosen backend for a client whose route is known (its handshake done, for a TLS listener), and
// relays them.
template <ByteStream Client>
asio::awaitable<void> dialChosen(Client client, BackendPlan plan, const RunningTunnel& tunnel, ConnectionHold hold) {
  const Deadline deadline = Deadline::afterSeconds(plan.connect->Timeout);
  if (plan.clientTls != nullptr && !plan.writesFirst) {
    Result<TlsConnection, DialError> backend = co_await dialTlsPlanned(plan, deadline, hold);
    co_await relayDialled(std::move(client), std::move(backend), plan, tunnel, std::move(hold));
    co_return;
  }
  if (plan.clientTls != nullptr) plan.clientTls->reportWarnings();  // its handshake waits for what is written first
  Result<PlainConnection, DialError> backend = co_await dialPlainPlanned(plan, deadline, hold);
  co_await relayDialled(std::move(client), std::move(backend), plan, tunnel, std::move(hold));
}

// A TLS listener with routes: the handshake first (a name no route may take is refused in it with the
// unrecognized_name alert), then the route by the server name and the selected protocol, its "allow" rules
// (a resumed session carries the certificate its first handshake proved), and the dial.
asio::awaitable<void> routeTerminated(PlainConnection client, const RunningTunnel& tunnel, ConnectionHold hold) {
  if (const asio::error_code left = co_await awaitFirstBytes(client, hold.admitted)) {
    client.close();
    hold.hooks.handshakeEnded(left, nullptr);
    co_return;
  }
  TlsConnection stream = makeServerStream(*tunnel.serverTls, std::move(client.socket()));
  SSL* ssl = stream.ssl();
  const bool handshakeFailed = static_cast<bool>(co_await listenerHandshake(stream, hold));
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const std::string_view serverName = name != nullptr ? name : "";
  if (handshakeFailed) {
    if (!tunnel.routes->hasDefault && !tunnel.routes->table.mayTake(serverName))
      hold.hooks.routeRefused(RouteRefusal::noRoute);
    stream.close();
    co_return;
  }
  const unsigned char* selected = nullptr;
  unsigned selectedLength = 0;
  SSL_get0_alpn_selected(ssl, &selected, &selectedLength);
  const std::array<std::string_view, 1> protocol{
      std::string_view(reinterpret_cast<const char*>(selected), selected != nullptr ? selectedLength : 0)};
  const std::optional<ChosenRoute> chosen =
      chooseRoute(tunnel, serverName, std::span(protocol).first(selected != nullptr ? 1 : 0));
  std::optional<RouteRefusal> refusal;
  if (!chosen) refusal = RouteRefusal::noRoute;
  else if (chosen->allow && !certificateAllowed(SSL_get0_peer_certificate(ssl), *chosen->allow))
    refusal = RouteRefusal::allow;
  if (refusal) {
    hold.hooks.routeRefused(*refusal);
    co_await stream.farewell();
    stream.close();
    co_return;
  }
  hold.hooks.routeChosen(chosen->choice);
  co_await dialChosen(std::move(stream), chosen->plan, tunnel, std::move(hold));
}

// How long a pass-through client may take to send its whole hello when "handshake-timeout" sets no limit.
constexpr int64_t kHelloSeconds = 10;

// A client no route takes gets the unrecognized_name alert as a TLS server would send it, after what it
// sent is taken, so that its connection ends with the alert and not with a reset.
asio::awaitable<void> sendUnrecognizedName(PlainConnection& client) {
  std::vector<char> unread(kClientHelloLimit);
  [[maybe_unused]] const ssize_t taken =
      recv(client.socket().native_handle(), unread.data(), unread.size(), MSG_DONTWAIT);
  static constexpr unsigned char kAlert[] = {0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x70};  // fatal, unrecognized_name
  [[maybe_unused]] const asio::error_code ignored = co_await client.writeAll(asio::buffer(kAlert));
}

// A listener with routes and no certificates passes TLS through: the hello is peeked at (so the relay
// passes it on from its first byte), the route chosen by its server name and offered protocols, and the
// backend dialled; a client without a usable hello is closed without a dial.
asio::awaitable<void> routePassedThrough(PlainConnection client, const RunningTunnel& tunnel, ConnectionHold hold) {
  const Deadline deadline =
      hold.admitted.setupEnds.at ? hold.admitted.setupEnds : Deadline::afterSeconds(kHelloSeconds);
  const PeekedHello peeked = co_await peekClientHello(client.socket(), deadline);
  if (!peeked.hello) {
    hold.hooks.routeRefused(peeked.refusal);
    client.close();
    co_return;
  }
  const std::vector<std::string_view> offered(peeked.hello->offeredAlpn.begin(), peeked.hello->offeredAlpn.end());
  const std::optional<ChosenRoute> chosen = chooseRoute(tunnel, peeked.hello->serverName, offered);
  if (!chosen) {
    hold.hooks.routeRefused(RouteRefusal::noRoute);
    co_await sendUnrecognizedName(client);
    client.close();
    co_return;
  }
  hold.hooks.routeChosen(chosen->choice);
  co_await dialChosen(std::move(client), chosen->plan, tunnel, std::move(hold));
}

}  // namespace

asio::awaitable<void> handleConn(Tcp::socket client, std::shared_ptr<const RunningTunnel> tunnel, ConnectionSlot slot,
                                 WorkerShare share) {
  Admitted admitted{setupDeadline(tunnel->record->Listen), std::move(slot), std::move(share)};
  tuneAccepted(client);
  ClientOrigin origin;
  for (const auto& feature : tunnel->features) {
    const TunnelFeature::ClientStep step = co_await feature->beforeClientRead(client, origin);
    if (step == TunnelFeature::ClientStep::refused) {
      for (const auto& told : tunnel->features) told->senderRefused(client);
    }
    if (step != TunnelFeature::ClientStep::go) co_return;
  }
  ConnectionHold hold{tunnel, std::move(admitted), origin, ConnectionHooks(tunnel->features, client, origin)};
  // With routes, the backend depends on the hello: it is dialled once the hello or the handshake is done.
  if (tunnel->routes) {
    if (tunnel->serverTls) co_await routeTerminated(PlainConnection(std::move(client)), *tunnel, std::move(hold));
    else co_await routePassedThrough(PlainConnection(std::move(client)), *tunnel, std::move(hold));
    co_return;
  }
  const Deadline deadline = Deadline::afterSeconds(tunnel->record->Connect.Timeout);
  if (tunnel->clientTls && !tunnel->writesToBackendFirst) {
    Result<TlsConnection, DialError> backend = co_await dialTlsPlanned(tunnel->plan(), deadline, hold);
    co_await relayClient(PlainConnection(std::move(client)), std::move(backend), *tunnel, std::move(hold));
  } else {
    if (tunnel->clientTls) tunnel->clientTls->reportWarnings();  // its handshake waits for what is written first
    Result<PlainConnection, DialError> backend = co_await dialPlainPlanned(tunnel->plan(), deadline, hold);
    co_await relayClient(PlainConnection(std::move(client)), std::move(backend), *tunnel, std::move(hold));
  }
}

}  // namespace ferrygate
