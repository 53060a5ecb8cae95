// tunnel/byte_stream.h — the ByteStream concept the relay copies between (read what is there, wait for more,
// write all, shut down sending, close, abort), and its model for plain TCP sockets. Other stream types
// specialise StreamOps.
#pragma once
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <concepts>
#include <cstddef>

namespace ferrygate {

using Tcp = asio::ip::tcp;

// Completion token of every awaited operation here: errors come back as values, never as exceptions.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One read: the bytes read, or the error that ended it (asio::error::eof at a clean end of stream,
// asio::error::would_block when nothing is there yet).
struct ReadResult {
  asio::error_code error;
  size_t size = 0;
};

// The operations of one stream type; specialised per type.
template <typename Stream>
struct StreamOps;

template <typename Stream>
concept ByteStream = std::movable<Stream> &&
    requires(Stream& stream, asio::mutable_buffer in, asio::const_buffer out) {
      // What is there without waiting; would_block when nothing is.
      { StreamOps<Stream>::tryRead(stream, in) } -> std::same_as<ReadResult>;
      // Until the next tryRead can make progress, also when bytes came in before the wait began.
      { StreamOps<Stream>::waitRead(stream) } -> std::same_as<asio::awaitable<asio::error_code>>;
      { StreamOps<Stream>::writeAll(stream, out) } -> std::same_as<asio::awaitable<asio::error_code>>;
      // Tells the peer nothing more will come; reading goes on.
      { StreamOps<Stream>::shutdownSend(stream) } -> std::same_as<asio::awaitable<asio::error_code>>;
      // Before close: the goodbye the protocol sends (a TLS closure alert), at most once and briefly.
      { StreamOps<Stream>::farewell(stream) } -> std::same_as<asio::awaitable<void>>;
      // Ends the connection at once; pending operations on it complete with an error. Never fails.
      { StreamOps<Stream>::close(stream) } -> std::same_as<void>;
      // As close, but the peer sees the stream break off (a TCP reset, no goodbye), never a complete end.
      { StreamOps<Stream>::abort(stream) } -> std::same_as<void>;
    };

template <>
struct StreamOps<Tcp::socket> {
  static ReadResult tryRead(Tcp::socket& socket, asio::mutable_buffer buffer) {
    ReadResult result;
    if (!socket.non_blocking()) socket.non_blocking(true, result.error);
    if (!result.error) result.size = socket.read_some(buffer, result.error);
    return result;
  }
  static asio::awaitable<asio::error_code> waitRead(Tcp::socket& socket) {
    auto [error] = co_await socket.async_wait(Tcp::socket::wait_read, kAsTuple);
    co_return error;
  }
  // Straight into the socket while it takes the bytes; waits only when it is full.
  static asio::awaitable<asio::error_code> writeAll(Tcp::socket& socket, asio::const_buffer buffer) {
    asio::error_code error;
    while (buffer.size() > 0) {
      if (!socket.non_blocking()) socket.non_blocking(true, error);
      if (!error) buffer += socket.write_some(buffer, error);
      if (error == asio::error::would_block) break;
      if (error) co_return error;
    }
    if (buffer.size() == 0) co_return asio::error_code();
    auto [failed, written] = co_await asio::async_write(socket, buffer, kAsTuple);
    (void)written;
    co_return failed;
  }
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
  // SO_LINGER 0: the close sends a reset, and bytes not yet sent are dropped.
  static void abort(Tcp::socket& socket) {
    asio::error_code ignored;
    if (socket.is_open()) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }
};

static_assert(ByteStream<Tcp::socket>);

}  // namespace ferrygate
