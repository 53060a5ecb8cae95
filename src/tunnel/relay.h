// tunnel/relay.h — moves bytes between an accepted client and its backend until both sides are done.
#pragma once
#include "tunnel/byte_stream.h"
#include "tunnel/plain_connection.h"
#include "tunnel/tls_connection.h"

namespace ferrygate {

// Bytes each direction moves per read at most: large enough that a bulk stream costs few system calls and
// wake-ups per megabyte (a 32 KiB buffer moved a third less through one worker). Held only while bytes move.
inline constexpr size_t kRelayBufferSize = 128 * 1024;

// Copies both ways through a buffer of its own per direction, passing bytes on as soon as a read returns
// them. A clean end of one direction is passed on as a half-close and the other direction goes on; both
// connections are closed once both directions have ended, or at once when a read or write fails (a TLS
// peer's end without its closure alert is a failure): then the other side is reset, so it never sees a
// complete stream.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> pipeAndClose(Client client, Backend backend);

extern template asio::awaitable<void> pipeAndClose(PlainConnection, PlainConnection);
extern template asio::awaitable<void> pipeAndClose(PlainConnection, TlsConnection);
extern template asio::awaitable<void> pipeAndClose(TlsConnection, PlainConnection);
extern template asio::awaitable<void> pipeAndClose(TlsConnection, TlsConnection);

}  // namespace ferrygate
