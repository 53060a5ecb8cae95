// tunnel/byte_stream.h — the ByteStream concept the relay copies between (read some, write all, shut down
// sending, close), and its model for plain TCP sockets. Other stream types specialise StreamOps.
#pragma once
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <concepts>
#include <cstddef>

namespace ferrygate {

using Tcp = asio::ip::tcp;

// Completion token of every awaited operation here: errors come back as values, never as exceptions.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One read: the bytes read, or the error that ended it (asio::error::eof at a clean end of stream).
struct ReadResult {
  asio::error_code error;
  size_t size = 0;
};

// The reading and writing half every Asio stream shares.
template <typename Stream>
struct AsyncStreamIo {
  static asio::awaitable<ReadResult> readSome(Stream& stream, asio::mutable_buffer buffer) {
    auto [error, size] = co_await stream.async_read_some(buffer, kAsTuple);
    co_return ReadResult{error, size};
  }
  static asio::awaitable<asio::error_code> writeAll(Stream& stream, asio::const_buffer buffer) {
    auto [error, size] = co_await asio::async_write(stream, buffer, kAsTuple);
    (void)size;
    co_return error;
  }
};

// The operations of one stream type; specialised per type.
template <typename Stream>
struct StreamOps;

template <typename Stream>
concept ByteStream = std::movable<Stream> &&
    requires(Stream& stream, asio::mutable_buffer in, asio::const_buffer out) {
      { StreamOps<Stream>::readSome(stream, in) } -> std::same_as<asio::awaitable<ReadResult>>;
      { StreamOps<Stream>::writeAll(stream, out) } -> std::same_as<asio::awaitable<asio::error_code>>;
      // Tells the peer nothing more will come; reading goes on.
      { StreamOps<Stream>::shutdownSend(stream) } -> std::same_as<asio::awaitable<asio::error_code>>;
      // Before close: the goodbye the protocol sends (a TLS closure alert), at most once and briefly.
      { StreamOps<Stream>::farewell(stream) } -> std::same_as<asio::awaitable<void>>;
      // Ends the connection at once; pending operations on it complete with an error. Never fails.
      { StreamOps<Stream>::close(stream) } -> std::same_as<void>;
    };

template <>
struct StreamOps<Tcp::socket> : AsyncStreamIo<Tcp::socket> {
  static asio::awaitable<asio::error_code> shutdownSend(Tcp::socket& socket) {
    asio::error_code error;
    socket.shutdown(Tcp::socket::shutdown_send, error);
    co_return error;
  }
  static asio::awaitable<void> farewell(Tcp::socket&) { co_return; }
  static void close(Tcp::socket& socket) {
    asio::error_code ignored;
    socket.close(ignored);
  }
};

static_assert(ByteStream<Tcp::socket>);

}  // namespace ferrygate
