// SPDX-License-Identifier: BSD-2-Clause
// net/byte_stream.h — the ByteStream concept the relay copies between: read what is there, wait for more,
// write what fits or all, shut down sending, say goodbye, close, abort. PlainConnection and TlsConnection model it.
#pragma once
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <concepts>
#include <cstddef>
#include <tuple>

namespace ferrygate {

using Tcp = asio::ip::tcp;

// Completion token of every awaited operation here: errors come back as values, never as exceptions.
inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The end of a wait for a socket: the error that ended it, none once the socket is ready. A tuple, as Asio's
// own wait hands it over, so a wait needs no coroutine frame of its own.
using Waited = std::tuple<asio::error_code>;

// One read: the bytes read, or the error that ended it (asio::error::eof at a clean end of stream,
// asio::error::would_block when nothing is there yet).
struct ReadResult {
  asio::error_code error;
  size_t size = 0;
};

// One write without waiting: the bytes the destination took, and would_block when it took fewer than all
// (it is full), or the error that stopped it.
struct WriteResult {
  asio::error_code error;
  size_t size = 0;
};

template <typename Stream>
concept ByteStream = std::movable<Stream> && requires(Stream& stream, asio::mutable_buffer in, asio::const_buffer out) {
  // The event loop the connection's operations complete on.
  { stream.executor() } -> std::same_as<Tcp::socket::executor_type>;
  // What is there without waiting; would_block when nothing is.
  { stream.tryRead(in) } -> std::same_as<ReadResult>;
  // Until the next tryRead can make progress, also when bytes came in before the wait began.
  { stream.waitRead() } -> std::same_as<asio::awaitable<Waited>>;
  // The same wait with a handler, called with the error that ended it: no coroutine waits.
  {
    stream.whenReadable([](const asio::error_code&) {})
    } -> std::same_as<void>;
  // What the destination takes now; would_block when it is full.
  { stream.tryWrite(out) } -> std::same_as<WriteResult>;
  { stream.writeAll(out) } -> std::same_as<asio::awaitable<asio::error_code>>;
  // Tells the peer nothing more will come; reading goes on.
  { stream.shutdownSend() } -> std::same_as<asio::awaitable<asio::error_code>>;
  // Before close: the goodbye the protocol sends (a TLS closure alert), at most once and briefly.
  { stream.farewell() } -> std::same_as<asio::awaitable<void>>;
  // Ends the connection at once; pending operations on it complete with an error. Never fails.
  { stream.close() } -> std::same_as<void>;
  // As close, but the peer sees the stream break off (a TCP reset, no goodbye), never a complete end.
  { stream.abort() } -> std::same_as<void>;
};

}  // namespace ferrygate
