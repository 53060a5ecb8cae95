// tunnel/tls_stream.h — a TLS connection over TCP as a ByteStream, for both the listening and the dialling
// side of a tunnel.
#pragma once
#include <asio/ssl.hpp>

#include "tunnel/byte_stream.h"

namespace ferrygate {

using TlsStream = asio::ssl::stream<Tcp::socket>;

template <>
struct StreamOps<TlsStream> {
  // A peer that closes its socket without a TLS closure alert ends the stream like a clean end.
  static asio::awaitable<ReadResult> readSome(TlsStream& stream, asio::mutable_buffer buffer);
  static asio::awaitable<asio::error_code> writeAll(TlsStream& stream, asio::const_buffer buffer);
  static asio::awaitable<asio::error_code> shutdownSend(TlsStream& stream);
  static void close(TlsStream& stream);
};

static_assert(ByteStream<TlsStream>);

}  // namespace ferrygate
