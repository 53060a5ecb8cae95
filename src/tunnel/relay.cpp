#include "tunnel/relay.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <array>

namespace ferrygate {

namespace {

// Copies until the source ends or something fails. A clean end is passed on as a half-close; true when
// the direction ended cleanly.
template <ByteStream From, ByteStream To>
asio::awaitable<bool> copyOneWay(From& from, To& to) {
  std::array<char, kRelayBufferSize> buffer;
  for (;;) {
    // Every co_await stands alone in a statement: GCC 12 miscompiles it inside conditions.
    const ReadResult read = co_await StreamOps<From>::readSome(from, asio::buffer(buffer));
    if (read.size > 0) {
      const asio::error_code written = co_await StreamOps<To>::writeAll(to, asio::buffer(buffer.data(), read.size));
      if (written) co_return false;
    }
    if (read.error == asio::error::eof) {
      const asio::error_code shut = co_await StreamOps<To>::shutdownSend(to);
      co_return !shut;
    }
    if (read.error) co_return false;
  }
}

template <ByteStream Client, ByteStream Backend>
struct Relay {
  Client client;
  Backend backend;

  // A TLS side whose handshake completed says goodbye first, within a short limit.
  asio::awaitable<void> closeBoth() {
    using namespace asio::experimental::awaitable_operators;
    co_await (StreamOps<Backend>::farewell(backend) && StreamOps<Client>::farewell(client));
    StreamOps<Backend>::close(backend);
    StreamOps<Client>::close(client);
  }

  // A failed direction closes both connections, which ends the other direction's pending read or write.
  template <ByteStream From, ByteStream To>
  asio::awaitable<void> copy(From& from, To& to) {
    const bool clean = co_await copyOneWay(from, to);
    if (!clean) co_await closeBoth();
  }
};

}  // namespace

template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> pipeAndClose(Client client, Backend backend) {
  using namespace asio::experimental::awaitable_operators;
  Relay<Client, Backend> relay{std::move(client), std::move(backend)};
  co_await (relay.copy(relay.backend, relay.client) && relay.copy(relay.client, relay.backend));
  co_await relay.closeBoth();
}

template asio::awaitable<void> pipeAndClose(Tcp::socket, Tcp::socket);
template asio::awaitable<void> pipeAndClose(Tcp::socket, TlsStream);
template asio::awaitable<void> pipeAndClose(TlsStream, Tcp::socket);
template asio::awaitable<void> pipeAndClose(TlsStream, TlsStream);

}  // namespace ferrygate
