// tunnel/relay.h — moves bytes between an accepted client and its backend until both sides are done.
#pragma once
#include "tunnel/byte_stream.h"
#include "tunnel/meters.h"
#include "tunnel/plain_connection.h"
#include "tunnel/tls_connection.h"

namespace ferrygate {

// Bytes each direction moves per read.
inline constexpr size_t kRelayBufferSize = 32 * 1024;

// Copies both ways through a buffer of its own per direction, passing bytes on as soon as a read returns
// them. A clean end of one direction is passed on as a half-close and the other direction goes on; both
// connections are closed once both directions have ended, or at once when a read or write fails (a TLS
// peer's end without its closure alert is a failure): then the other side is reset, so it never sees a
// complete stream. The bytes each direction writes are added to `meter`'s counters, once per buffer.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> pipeAndClose(Client client, Backend backend, RelayMeter meter = {});

extern template asio::awaitable<void> pipeAndClose(PlainConnection, PlainConnection, RelayMeter);
extern template asio::awaitable<void> pipeAndClose(PlainConnection, TlsConnection, RelayMeter);
extern template asio::awaitable<void> pipeAndClose(TlsConnection, PlainConnection, RelayMeter);
extern template asio::awaitable<void> pipeAndClose(TlsConnection, TlsConnection, RelayMeter);

}  // namespace ferrygate
