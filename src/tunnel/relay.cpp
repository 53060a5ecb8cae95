#include "tunnel/relay.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "tunnel/buffer_pool.h"
#include "tunnel/connection_log.h"
#include "tunnel/idle_watch.h"

namespace ferrygate {

namespace {

// A direction that always finds bytes waiting lets the other relays of its worker run after this many
// buffers in a row.
constexpr int kBuffersBeforeYield = 16;

// The reading end of one direction. It reads what is there without waiting first and waits only once the
// source is drained. The buffer comes from the worker's pool and is held only while bytes move: every read
// that brings none gives it back, so an idle relay holds none. Plain functions, not coroutines: while a
// relay waits, no frame of theirs is alive (coroutine frames are most of an idle plain relay's 4.4 KiB).
template <ByteStream From>
class Source {
 public:
  explicit Source(From& from) : from_(from) {}

  // What the source has, without waiting: bytes (see bytes), the error that ended the source (eof at a
  // clean end), or would_block when nothing is there or the last read drained it (a short read), so the
  // next step waits without asking once more.
  ReadResult readSome() {
    ReadResult read{asio::error::would_block, 0};
    if (!drained_) {
      read = from_.tryRead(asio::buffer(buffer_.data(), buffer_.size()));
      ++readsSinceWait_;
      drained_ = read.error == asio::error::would_block || (!read.error && read.size < buffer_.size());
    }
    if (read.size == 0) buffer_.release();
    return read;
  }
  // The bytes the last readSome returned.
  asio::const_buffer bytes(size_t size) { return asio::buffer(buffer_.data(), size); }
  // Until the source has more (readSome gave the buffer back).
  asio::awaitable<Waited> waitForMore() {
    drained_ = false;
    readsSinceWait_ = 0;
    return from_.waitRead();
  }
  // Full buffers came kBuffersBeforeYield times in a row since the last wait: time to let the other
  // relays of the worker run.
  bool shouldGiveWay() const { return !drained_ && readsSinceWait_ % kBuffersBeforeYield == 0; }

 private:
  From& from_;
  PooledBuffer<kRelayBufferSize> buffer_;
  bool drained_ = false;
  int readsSinceWait_ = 0;
};

// Everything of one relay, in one allocation of its own: the task that runs it holds only a pointer while it
// waits.
template <ByteStream Client, ByteStream Backend>
struct Relay {
  Client client;
  Backend backend;
  RelayNotes notes;
  // Wakes the relay's own task once the direction that runs as a task of its own has ended.
  asio::steady_timer wake;
  bool spawnedEnded = false;
  bool broken = false;  // a side failed or was reset
  uint64_t toBackend = 0;
  uint64_t toClient = 0;
  IdleWatch idle{};

  // Idle for too long: both sides' pending reads and writes end, and each direction ends without taking
  // that for a failure, so closeBoth says goodbye on both sides.
  static void stopIdle(void* self) {
    auto& relay = *static_cast<Relay*>(self);
    asio::error_code ignored;
    relay.client.socket().cancel(ignored);
    relay.backend.socket().cancel(ignored);
  }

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
  void closeAfterFailure(ByteStream auto& failed, ByteStream auto& other) {
    broken = true;
    other.abort();
    failed.close();
  }

  // Copies until the source ends, passing the end on as a half-close, or until something fails; adds the
  // bytes written to `moved`, a counter of this relay alone, and to `meter`, its worker's, when there is one.
  template <ByteStream From, ByteStream To>
  asio::awaitable<void> copy(From& from, To& to, uint64_t& moved, OwnedCounter* meter) {
    Source<From> source(from);
    for (;;) {
      ReadResult read = source.readSome();
      // Every co_await stands alone in a statement: GCC 12 miscompiles it inside conditions.
      if (read.error == asio::error::would_block) {
        std::tie(read.error) = co_await source.waitForMore();
        if (!read.error) continue;
      }
      if (read.error == asio::error::eof) {
        const asio::error_code shut = co_await to.shutdownSend();
        if (shut && !idle.expired()) closeAfterFailure(to, from);
        co_return;
      }
      if (read.error) {
        if (!idle.expired()) closeAfterFailure(from, to);
        co_return;
      }
      idle.moved();
      const asio::error_code written = co_await to.writeAll(source.bytes(read.size));
      if (written) {
        if (!idle.expired()) closeAfterFailure(to, from);
        co_return;
      }
      moved += read.size;
      if (meter) meter->add(read.size);
      idle.moved();
      if (source.shouldGiveWay()) co_await asio::post(asio::use_awaitable);
    }
  }
};

// The client-to-backend direction runs as a task of its own and the other one in this task, which then
// waits for the first: lighter per relay than a parallel group of two spawned tasks.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> relayUntilDone(std::unique_ptr<Relay<Client, Backend>> owned) {
  Relay<Client, Backend>& relay = *owned;
  relay.idle.start(relay.client.executor(), relay.notes.idleLimit, &Relay<Client, Backend>::stopIdle, &relay);
  asio::co_spawn(relay.client.executor(),
                 relay.copy(relay.client, relay.backend, relay.toBackend, relay.notes.meter.clientToBackend),
                 [&relay](std::exception_ptr) {
                   relay.spawnedEnded = true;
                   relay.wake.cancel();
                 });
  co_await relay.copy(relay.backend, relay.client, relay.toClient, relay.notes.meter.backendToClient);
  while (!relay.spawnedEnded) {
    relay.wake.expires_at(asio::steady_timer::time_point::max());
    co_await relay.wake.async_wait(kAsTuple);
  }
  co_await relay.closeBoth();
  if (relay.notes.facts && relay.idle.expired()) relay.notes.facts->end = ConnectionEnd::Timeout;
  logRelayEnd(std::move(relay.notes.facts), relay.toBackend, relay.toClient, relay.broken);
}

}  // namespace

// Not a coroutine itself: the connections and notes move into the relay's own allocation, and nothing of
// this call stays alive while the relay runs.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> pipeAndClose(Client client, Backend backend, RelayNotes notes) {
  const auto executor = client.executor();
  return relayUntilDone(std::unique_ptr<Relay<Client, Backend>>(new Relay<Client, Backend>{
      std::move(client), std::move(backend), std::move(notes), asio::steady_timer(executor)}));
}

template asio::awaitable<void> pipeAndClose(PlainConnection, PlainConnection, RelayNotes);
template asio::awaitable<void> pipeAndClose(PlainConnection, TlsConnection, RelayNotes);
template asio::awaitable<void> pipeAndClose(TlsConnection, PlainConnection, RelayNotes);
template asio::awaitable<void> pipeAndClose(TlsConnection, TlsConnection, RelayNotes);

}  // namespace ferrygate
