// tunnel/tls_stream.h — a TLS connection over TCP as a ByteStream, for both the listening and the dialling
// side of a tunnel: closure alerts for half-close and close, and dynamic record sizing on writes.
#pragma once
#include <asio/ssl.hpp>

#include <chrono>

#include "tunnel/byte_stream.h"

namespace ferrygate {

using TlsStream = asio::ssl::stream<Tcp::socket>;

// How long a closure alert may take to leave; the peer's answer is never waited for.
inline constexpr std::chrono::milliseconds kCloseNotifyLimit{1000};

// Dynamic record sizing (on unless switched off here): a connection starts with records of about one TCP
// segment, so the first bytes reach the peer's application early, grows them record by record and sends
// full 16 KiB records once 128 KiB have gone out. Off: every write fills records as far as it can.
void setDynamicRecordSizing(TlsStream& stream, bool enabled);

template <>
struct StreamOps<TlsStream> {
  // A peer's closure alert is a clean end; so is a peer that closes its socket without one.
  static asio::awaitable<ReadResult> readSome(TlsStream& stream, asio::mutable_buffer buffer);
  static asio::awaitable<asio::error_code> writeAll(TlsStream& stream, asio::const_buffer buffer);
  // Sends the closure alert (once, within kCloseNotifyLimit); reading goes on.
  static asio::awaitable<asio::error_code> shutdownSend(TlsStream& stream);
  // The closure alert, when the handshake completed and none was sent yet.
  static asio::awaitable<void> farewell(TlsStream& stream);
  static void close(TlsStream& stream);
};

static_assert(ByteStream<TlsStream>);

}  // namespace ferrygate
