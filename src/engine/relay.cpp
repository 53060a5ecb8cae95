// SPDX-License-Identifier: BSD-2-Clause
#include "engine/relay.h"

#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "admission/idle_watch.h"
#include "engine/relay_roster.h"
#include "net/buffer_pool.h"
#include "net/pipe_pool.h"

namespace ferrygate {

namespace {

// A direction that always finds bytes waiting lets the other relays of its worker run after this many
// buffers in a row.
constexpr int kBuffersBeforeYield = 16;

// The reading end of one direction. It reads what is there without waiting first and waits only once the
// source is drained. The buffer comes from the worker's pool and is held only while bytes move: every read
// that brings none gives it back, so an idle relay holds none.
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
      drained_ = read.error == asio::error::would_block || (!read.error && read.size < buffer_.size());
    }
    if (read.size == 0) buffer_.release();
    return read;
  }
  // The bytes the last readSome returned.
  asio::const_buffer bytes(size_t size) { return asio::buffer(buffer_.data(), size); }
  // `woken` is called once the source has more (readSome gave the buffer back).
  template <typename Handler>
  void waitForMore(Handler&& woken) {
    drained_ = false;
    from_.whenReadable(std::forward<Handler>(woken));
  }

 private:
  From& from_;
  PooledBuffer<kRelayBufferSize> buffer_;
  bool drained_ = false;
};

// A plain direction moves its bytes socket to socket through a pipe (net/pipe_pool.h), never through the
// process; a TLS side must pass through it to be sealed or opened.
template <ByteStream From, ByteStream To>
inline constexpr bool kSpliced = std::same_as<From, PlainConnection>&& std::same_as<To, PlainConnection>;

struct NoPipe {};

// One way through the relay: where bytes come from and go, and what it moved.
template <ByteStream From, ByteStream To>
struct Direction {
  From& from;
  To& to;
  OwnedCounter* meter;  // its worker's counter, when there is one
  Source<From> source{from};
  // Held only while a plain direction has bytes to move; one that can have none copies instead.
  [[no_unique_address]] std::conditional_t<kSpliced<From, To>, PooledPipe, NoPipe> pipe;
  uint64_t moved = 0;
};

// Everything of one relay, in one allocation: its connections, notes and both directions. A direction with
// bytes to move moves them right in the handler that found them; only one whose writes must wait for room
// (or that passes an end on) runs as a coroutine until that is done. An idle relay is then this object and
// its two pending waits, each holding a reference; the relay frees itself when the last reference goes,
// after the end of both directions and the close of both sides (or with its event loop, which destroys the
// waits).
template <ByteStream Client, ByteStream Backend>
class Relay {
 public:
  Relay(Client client, Backend backend, RelayOptions options)
      : options_(std::move(options)), client_(std::move(client)), backend_(std::move(backend)) {}

  static void start(std::unique_ptr<Relay> owned) {
    Relay& relay = *owned.release();
    const Ref self(&relay);
    relay.idle_.start(relay.client_.executor(), relay.options_.idleLimit, &Relay::stopIdle, &relay);
    relay.roster_.enrol(&Relay::cutAtEnd, &relay);
    relay.resume(relay.toBackend_);
    relay.resume(relay.toClient_);
  }

 private:
  // A counted reference: the relay lives while a pending wait, a running step or its close holds one. One
  // event loop thread only, so the count needs no atomics.
  class Ref {
   public:
    explicit Ref(Relay* relay) : relay_(relay) { ++relay_->references_; }
    Ref(const Ref& other) : Ref(other.relay_) {}
    Ref(Ref&& other) noexcept : relay_(std::exchange(other.relay_, nullptr)) {}
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
      if (relay_ && --relay_->references_ == 0) delete relay_;
    }
    Relay* operator->() const { return relay_; }

   private:
    Relay* relay_;
  };

  // Idle for too long: both sides' pending reads and writes end, and each direction ends without taking
  // that for a failure, so the close says goodbye on both sides.
  static void stopIdle(void* self) {
    auto& relay = *static_cast<Relay*>(self);
    asio::error_code ignored;
    relay.client_.socket().cancel(ignored);
    relay.backend_.socket().cancel(ignored);
  }

  // The process ends: the relay's end is told now, as cut, and both sides are reset, so neither takes the
  // stream for complete. The pending reads and writes then fail, and the relay frees itself.
  static void cutAtEnd(void* self) {
    auto& relay = *static_cast<Relay*>(self);
    relay.tellEnd(RelayEnd::cut);
    relay.client_.abort();
    relay.backend_.abort();
  }

  void tellEnd(RelayEnd end) {
    if (std::exchange(endTold_, true) || !options_.hold) return;
    options_.hold->ended({toBackend_.moved, toClient_.moved, end});
  }

  // A direction that waited for its source goes on, by splice when it can have a pipe, else by copying,
  // until its source is drained again (a pipe or buffer is held only for that long).
  template <ByteStream From, ByteStream To>
  void resume(Direction<From, To>& way) {
    if constexpr (kSpliced<From, To>) way.pipe.take();
    pump(way);
  }

  template <ByteStream From, ByteStream To>
  void pump(Direction<From, To>& way) {
    if constexpr (kSpliced<From, To>) {
      if (way.pipe.held()) return splice(way);
    }
    copy(way);
  }

  // Moves what the source has until it is drained, then waits for more; hands over to a coroutine when a
  // write must wait, and lets the worker's other relays run after kBuffersBeforeYield buffers in a row.
  template <ByteStream From, ByteStream To>
  void copy(Direction<From, To>& way) {
    for (int buffers = 0; buffers < kBuffersBeforeYield; ++buffers) {
      const ReadResult read = way.source.readSome();
      if (read.error == asio::error::would_block) {
        way.source.waitForMore([self = Ref(this), &way](const asio::error_code& error) { self->woken(way, error); });
        return;
      }
      if (read.error == asio::error::eof) {
        asio::co_spawn(client_.executor(), passEnd(Ref(this), way), asio::detached);
        return;
      }
      if (read.error) {
        failed(way.from, way.to);
        return;
      }
      idle_.moved();
      const asio::const_buffer bytes = way.source.bytes(read.size);
      const WriteResult written = way.to.tryWrite(bytes);
      if (written.error && written.error != asio::error::would_block) {
        failed(way.to, way.from);
        return;
      }
      wrote(way, written.size);
      if (written.size < bytes.size()) {
        asio::co_spawn(client_.executor(), finishWrite(Ref(this), way, bytes + written.size), asio::detached);
        return;
      }
    }
    asio::post(client_.executor(), [self = Ref(this), &way] { self->pump(way); });
  }

  // As copy, through the direction's pipe: each round fills the empty pipe from the source and empties it
  // into the destination, so no byte is left in it at the source's end. The pipe goes back to the pool once
  // the source is drained (a pipe's fill is often short of what the source has, so only would_block says
  // it is drained).
  void splice(Direction<PlainConnection, PlainConnection>& way) {
    for (int rounds = 0; rounds < kBuffersBeforeYield; ++rounds) {
      const ReadResult read = way.pipe.fillFrom(way.from.socket());
      if (read.error == asio::error::would_block) {
        way.pipe.release();
        way.from.whenReadable([self = Ref(this), &way](const asio::error_code& error) { self->woken(way, error); });
        return;
      }
      if (read.error == asio::error::eof) {
        way.pipe.release();
        asio::co_spawn(client_.executor(), passEnd(Ref(this), way), asio::detached);
        return;
      }
      if (read.error) {
        failed(way.from, way.to);
        return;
      }
      idle_.moved();
      const WriteResult written = way.pipe.drainTo(way.to.socket());
      if (written.error && written.error != asio::error::would_block) {
        failed(way.to, way.from);
        return;
      }
      wrote(way, written.size);
      if (way.pipe.buffered() > 0) {
        asio::co_spawn(client_.executor(), finishSplice(Ref(this), way), asio::detached);
        return;
      }
    }
    asio::post(client_.executor(), [self = Ref(this), &way] { self->pump(way); });
  }

  template <ByteStream From, ByteStream To>
  void woken(Direction<From, To>& way, const asio::error_code& error) {
    if (error) failed(way.from, way.to);
    else resume(way);
  }

  // The rest of a buffer the destination did not take at once, then on with the direction. Each coroutine
  // of the relay holds a reference (`self`) until it ends.
  template <ByteStream From, ByteStream To>
  asio::awaitable<void> finishWrite([[maybe_unused]] Ref self, Direction<From, To>& way, asio::const_buffer rest) {
    const asio::error_code error = co_await way.to.writeAll(rest);
    if (error) {
      failed(way.to, way.from);
      co_return;
    }
    wrote(way, rest.size());
    pump(way);
  }

  // What the pipe still holds once the destination takes bytes again, then on with the direction.
  asio::awaitable<void> finishSplice([[maybe_unused]] Ref self, Direction<PlainConnection, PlainConnection>& way) {
    while (way.pipe.buffered() > 0) {
      auto [error] = co_await way.to.waitWrite();
      if (!error) {
        const WriteResult written = way.pipe.drainTo(way.to.socket());
        if (written.error != asio::error::would_block) error = written.error;
        wrote(way, written.size);
      }
      if (error) {
        failed(way.to, way.from);
        co_return;
      }
    }
    pump(way);
  }

  // The source ended cleanly: the end goes on as a half-close.
  template <ByteStream From, ByteStream To>
  asio::awaitable<void> passEnd([[maybe_unused]] Ref self, Direction<From, To>& way) {
    const asio::error_code shut = co_await way.to.shutdownSend();
    if (shut) failed(way.to, way.from);
    else directionEnded();
  }

  template <ByteStream From, ByteStream To>
  void wrote(Direction<From, To>& way, size_t size) {
    if (size == 0) return;
    way.moved += size;
    if (way.meter) way.meter->add(size);
    idle_.moved();
  }

  // After a failure nothing may look like a complete stream (a reset or a TLS peer that ends without its
  // closure alert, for one, must not reach the other side as a clean end): the side that failed is closed
  // without a goodbye, and the other side is reset, without a closure alert either. The other direction's
  // pending read or write then ends, and its own call here finds both closed. A relay stopped for being
  // idle ends its directions this way without taking it for a failure.
  void failed(ByteStream auto& broken, ByteStream auto& other) {
    if (!idle_.expired()) {
      broken_ = true;
      other.abort();
      broken.close();
    }
    directionEnded();
  }

  void directionEnded() {
    if (--directionsLeft_ == 0) asio::co_spawn(client_.executor(), closeBoth(Ref(this)), asio::detached);
  }

  // Once both directions have ended: a TLS side whose handshake completed says goodbye first, within a
  // short limit (a side already closed after a failure says nothing).
  asio::awaitable<void> closeBoth([[maybe_unused]] Ref self) {
    using namespace asio::experimental::awaitable_operators;
    co_await (backend_.farewell() && client_.farewell());
    backend_.close();
    client_.close();
    tellEnd(idle_.expired() ? RelayEnd::idle : broken_ ? RelayEnd::broken : RelayEnd::clean);
  }

  // Before the connections, so freed after them: what the caller holds for the relay (its settings among
  // them) outlives every connection object.
  RelayOptions options_;
  Client client_;
  Backend backend_;
  Direction<Client, Backend> toBackend_{client_, backend_, options_.counters.toBackend};
  Direction<Backend, Client> toClient_{backend_, client_, options_.counters.toClient};
  IdleWatch idle_{};
  RosterPlace roster_;
  int references_ = 0;
  int directionsLeft_ = 2;
  bool broken_ = false;  // a side failed or was reset
  bool endTold_ = false;
};

}  // namespace

template <ByteStream Client, ByteStream Backend>
void pipeAndClose(Client client, Backend backend, RelayOptions options) {
  Relay<Client, Backend>::start(
      std::make_unique<Relay<Client, Backend>>(std::move(client), std::move(backend), std::move(options)));
}

template void pipeAndClose(PlainConnection, PlainConnection, RelayOptions);
template void pipeAndClose(PlainConnection, TlsConnection, RelayOptions);
template void pipeAndClose(TlsConnection, PlainConnection, RelayOptions);
template void pipeAndClose(TlsConnection, TlsConnection, RelayOptions);

}  // namespace ferrygate
