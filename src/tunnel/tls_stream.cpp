#include "tunnel/tls_stream.h"

namespace ferrygate {

asio::awaitable<ReadResult> StreamOps<TlsStream>::readSome(TlsStream& stream, asio::mutable_buffer buffer) {
  ReadResult result = co_await AsyncStreamIo<TlsStream>::readSome(stream, buffer);
  if (result.error == asio::ssl::error::stream_truncated) result.error = asio::error::eof;
  co_return result;
}

asio::awaitable<asio::error_code> StreamOps<TlsStream>::writeAll(TlsStream& stream, asio::const_buffer buffer) {
  return AsyncStreamIo<TlsStream>::writeAll(stream, buffer);
}

// Until the TLS layer sends its closure alert here, the end of sending is passed on at the TCP level.
asio::awaitable<asio::error_code> StreamOps<TlsStream>::shutdownSend(TlsStream& stream) {
  return StreamOps<Tcp::socket>::shutdownSend(stream.next_layer());
}

void StreamOps<TlsStream>::close(TlsStream& stream) { StreamOps<Tcp::socket>::close(stream.next_layer()); }

}  // namespace ferrygate
