// SPDX-License-Identifier: BSD-2-Clause
#include "engine/service.h"

#include <sys/socket.h>

#include "admission/admission.h"
#include "base/console.h"
#include "engine/relay.h"
#include "net/net.h"
#include "net/plain_connection.h"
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

inline SSL* tlsOf(PlainConnection&) { return nullptr; }
inline SSL* tlsOf(TlsConnection& stream) { return stream.ssl(); }

// Features that write to the backend first (a PROXY header) do so now, after the client's handshake; a TLS
// backend's handshake follows them, with its own deadline of the connect timeout.
template <ByteStream Client>
asio::awaitable<void> writeFirstThenRelay(Client client, PlainConnection backend, const RunningTunnel& tunnel,
                                          ConnectionHold hold) {
  for (const auto& feature : tunnel.features) {
    if (MaybeError failed =
            co_await feature->beforeBackendWrite(backend, client.socket(), tlsOf(client), hold.origin)) {
      backend.close();
      co_await endUndialled(client, hold, DialError{*failed, DialFailure::other});
      co_return;
    }
  }
  if (!tunnel.clientTls) {
    startRelay(std::move(client), std::move(backend), tunnel, std::move(hold));
    co_return;
  }
  const TCPConnect& connect = tunnel.record->Connect;
  Result<TlsConnection, DialError> tls =
      co_await backendHandshake(*tunnel.clientTls, std::move(backend.socket()), connect.Addr, connect.Port,
                                Deadline::afterSeconds(connect.Timeout));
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
asio::awaitable<void> passOn(Client client, Backend backend, const RunningTunnel& tunnel, ConnectionHold hold) {
  if constexpr (std::same_as<Backend, PlainConnection>) {
    if (tunnel.writesToBackendFirst) {
      co_await writeFirstThenRelay(std::move(client), std::move(backend), tunnel, std::move(hold));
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
    co_await passOn(std::move(client), std::move(backend.value()), tunnel, std::move(hold));
    co_return;
  }
  // OpenSSL allocates its buffers with a connection's TLS state, so a client that has sent nothing costs
  // none: its TLS stream is made once its first bytes (or its end) can be read.
  if (!firstBytesArrived(client.socket())) {
    const std::optional<Waited> readable = co_await withinSetup(client.waitRead(), hold.admitted);
    if (!readable || std::get<0>(*readable)) {
      co_await closeUnrelayed(backend.value(), client);
      hold.hooks.handshakeEnded(readable ? std::get<0>(*readable) : asio::error::timed_out, nullptr);
      co_return;
    }
  }
  TlsConnection stream = makeServerStream(*tunnel.serverTls, std::move(client.socket()));
  hold.hooks.handshakeStarting();
  const std::optional<asio::error_code> ended = co_await withinSetup(serverHandshake(stream), hold.admitted);
  const asio::error_code handshake = ended.value_or(asio::error::timed_out);
  hold.hooks.handshakeEnded(handshake, stream.ssl());
  if (handshake) {
    co_await closeUnrelayed(backend.value(), stream);
    co_return;
  }
  co_await passOn(std::move(stream), std::move(backend.value()), tunnel, std::move(hold));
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
  const TCPConnect& connect = tunnel->record->Connect;
  const Deadline deadline = Deadline::afterSeconds(connect.Timeout);
  if (tunnel->clientTls && !tunnel->writesToBackendFirst) {
    Result<TlsConnection, DialError> backend =
        co_await dialTls(*tunnel->clientTls, connect.Addr, connect.Port, deadline);
    co_await relayClient(PlainConnection(std::move(client)), std::move(backend), *tunnel, std::move(hold));
  } else {
    if (tunnel->clientTls) tunnel->clientTls->reportWarnings();  // its handshake waits for what is written first
    Result<PlainConnection, DialError> backend = co_await dialPlain(connect.Addr, connect.Port, deadline);
    co_await relayClient(PlainConnection(std::move(client)), std::move(backend), *tunnel, std::move(hold));
  }
}

}  // namespace ferrygate
