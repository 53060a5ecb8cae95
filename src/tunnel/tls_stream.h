// tunnel/tls_stream.h — a TLS connection over TCP as a ByteStream, for both the listening and the dialling
// side of a tunnel: closure alerts for half-close and close, and dynamic record sizing on writes.
#pragma once
#include <asio/ssl.hpp>

#include <chrono>

#include "tunnel/byte_stream.h"
#include "tunnel/tls_socket.h"

namespace ferrygate {

// Asio's own TLS stream keeps about 34 KiB of fixed buffers per connection and copies every record
// through a BIO pair; TlsSocket keeps neither.
using TlsStream = TlsSocket;

// How long a closure alert may take to leave; the peer's answer is never waited for.
inline constexpr std::chrono::milliseconds kCloseNotifyLimit{1000};

// Dynamic record sizing (on unless switched off here): a connection starts with records of about one TCP
// segment, so the first bytes reach the peer's application early, grows them record by record and sends
// full 16 KiB records once 128 KiB have gone out. Off: every write fills records as far as it can.
void setDynamicRecordSizing(TlsStream& stream, bool enabled);

template <>
struct StreamOps<TlsStream> {
  // A peer's closure alert is a clean end; a peer that closes its socket without one has failed
  // (stream_truncated), so a cut-off stream is never taken for a complete one.
  static ReadResult tryRead(TlsStream& stream, asio::mutable_buffer buffer) { return stream.tryRead(buffer); }
  static asio::awaitable<asio::error_code> waitRead(TlsStream& stream) { return stream.waitRead(); }
  static asio::awaitable<asio::error_code> writeAll(TlsStream& stream, asio::const_buffer buffer);
  // Sends the closure alert (once, within kCloseNotifyLimit); reading goes on.
  static asio::awaitable<asio::error_code> shutdownSend(TlsStream& stream);
  // The closure alert, when the handshake completed and none was sent yet.
  static asio::awaitable<void> farewell(TlsStream& stream);
  static void close(TlsStream& stream);
  // A TCP reset without a closure alert.
  static void abort(TlsStream& stream);
};

static_assert(ByteStream<TlsStream>);

}  // namespace ferrygate
