#include "tunnel/relay.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "tunnel/buffer_pool.h"

namespace ferrygate {

namespace {

// A direction that always finds bytes waiting lets the other relays of its worker run after this many
// buffers in a row.
constexpr int kBuffersBeforeYield = 16;

template <ByteStream Client, ByteStream Backend>
struct Relay {
  Client client;
  Backend backend;
  // Wakes the relay's own task once the direction that runs as a task of its own has ended.
  asio::steady_timer wake;
  bool spawnedEnded = false;

  // Once both directions have ended: a TLS side whose handshake completed says goodbye first, within a
  // short limit (a side already closed after a failure says nothing).
  asio::awaitable<void> closeBoth() {
    using namespace asio::experimental::awaitable_operators;
    co_await (backend.farewell() && client.farewell());
    backend.close();
    client.close();
  }

  // After a failure nothing may look like a complete stream (a reset or a TLS peer that ends without its
  // closure alert, for one, must not reach the other side as a clean end): the side that failed is closed
  // without a goodbye, and the other side is reset, without a closure alert either. The other direction's
  // pending read or write then ends, and its own call here finds both closed.
  static void closeAfterFailure(ByteStream auto& failed, ByteStream auto& other) {
    other.abort();
    failed.close();
  }

  enum class Outcome { ended, sourceFailed, destinationFailed };

  // Copies until the source ends or something fails. A clean end is passed on as a half-close; a failure
  // closes both connections (closeAfterFailure). The buffer is held only while bytes move: it goes back to
  // the pool whenever the source has nothing to read.
  template <ByteStream From, ByteStream To>
  asio::awaitable<void> copy(From& from, To& to) {
    PooledBuffer<kRelayBufferSize> buffer;
    Outcome outcome = Outcome::sourceFailed;
    for (int inARow = 1;; ++inARow) {
      const ReadResult read = from.tryRead(asio::buffer(buffer.data(), buffer.size()));
      // Nothing there, or a short read that emptied the source: wait for it without asking once more.
      const bool drained = read.error == asio::error::would_block || (!read.error && read.size < buffer.size());
      if (read.size > 0) {
        // Every co_await stands alone in a statement: GCC 12 miscompiles it inside conditions.
        const asio::error_code written = co_await to.writeAll(asio::buffer(buffer.data(), read.size));
        if (written) {
          outcome = Outcome::destinationFailed;
          break;
        }
      }
      if (read.error == asio::error::eof) {
        buffer.release();
        const asio::error_code shut = co_await to.shutdownSend();
        outcome = shut ? Outcome::destinationFailed : Outcome::ended;
        break;
      }
      if (read.error && !drained) break;
      if (drained) {
        buffer.release();
        const asio::error_code waited = co_await from.waitRead();
        if (waited) break;
        inARow = 0;
        continue;
      }
      if (inARow % kBuffersBeforeYield == 0) co_await asio::post(asio::use_awaitable);
    }
    buffer.release();
    if (outcome == Outcome::sourceFailed) closeAfterFailure(from, to);
    if (outcome == Outcome::destinationFailed) closeAfterFailure(to, from);
  }
};

}  // namespace

// The client-to-backend direction runs as a task of its own and the other one in this task, which then
// waits for the first: lighter per relay than a parallel group of two spawned tasks.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> pipeAndClose(Client client, Backend backend) {
  const auto executor = co_await asio::this_coro::executor;
  Relay<Client, Backend> relay{std::move(client), std::move(backend), asio::steady_timer(executor)};
  asio::co_spawn(executor, relay.copy(relay.client, relay.backend), [&relay](std::exception_ptr) {
    relay.spawnedEnded = true;
    relay.wake.cancel();
  });
  co_await relay.copy(relay.backend, relay.client);
  while (!relay.spawnedEnded) {
    relay.wake.expires_at(asio::steady_timer::time_point::max());
    co_await relay.wake.async_wait(kAsTuple);
  }
  co_await relay.closeBoth();
}

template asio::awaitable<void> pipeAndClose(PlainConnection, PlainConnection);
template asio::awaitable<void> pipeAndClose(PlainConnection, TlsConnection);
template asio::awaitable<void> pipeAndClose(TlsConnection, PlainConnection);
template asio::awaitable<void> pipeAndClose(TlsConnection, TlsConnection);

}  // namespace ferrygate
