// SPDX-License-Identifier: BSD-2-Clause
// engine/relay.h — moves bytes between an accepted client and its backend until both sides are done.
#pragma once
#include <chrono>
#include <memory>

#include "hooks/connection_hooks.h"
#include "net/byte_stream.h"
#include "net/plain_connection.h"
#include "tls/tls_connection.h"

namespace ferrygate {

// Bytes each direction moves per read at most: large enough that a bulk stream costs few system calls and
// wake-ups per megabyte (a 32 KiB buffer moved a third less through one worker; 128 KiB a sixth less than
// this over 8 streams on 5 workers, while 512 KiB, beyond a core's cache, moved less again). Held only while
// bytes move.
inline constexpr size_t kRelayBufferSize = 256 * 1024;

// What the caller keeps alive for exactly as long as a relay runs (its connection's hooks and its place
// under the tunnel's cap, say): told how the relay ended once both sides are closed (or at once, when the
// process ends while it runs), and freed after that.
struct RelayHold {
  virtual ~RelayHold() = default;
  virtual void ended([[maybe_unused]] const RelayTotals& totals) {}
};

// What a relay does besides moving bytes: the bytes each direction writes are added to `counters`, once per
// write; with an idle limit, a relay that moved no byte either way for that long ends as if both directions
// had ended, and both sides get their goodbye (admission/idle_watch.h); `hold` ends with the relay.
struct RelayOptions {
  RelayCounters counters;
  std::chrono::seconds idleLimit{0};
  std::unique_ptr<RelayHold> hold;
};

// Moves bytes both ways, passing them on as soon as a read returns them: between two plain connections on
// Linux by splice(2) through a pipe per moving direction (net/pipe_pool.h), otherwise, or when no pipe can
// be had, copied through a buffer per moving direction. A clean end of one direction is passed on as a half-close and
// the other direction goes on; both connections are closed once both directions have ended, or at once when a read or
// write fails (a TLS peer's end without its closure alert is a failure): then the other side is reset, so it never sees
// a complete stream. The relay's options add to what it does (see RelayOptions). It runs on the connections' event loop
// (the caller's thread) and returns at once; an idle relay holds no coroutine frame.
template <ByteStream Client, ByteStream Backend>
void pipeAndClose(Client client, Backend backend, RelayOptions options = {});

extern template void pipeAndClose(PlainConnection, PlainConnection, RelayOptions);
extern template void pipeAndClose(PlainConnection, TlsConnection, RelayOptions);
extern template void pipeAndClose(TlsConnection, PlainConnection, RelayOptions);
extern template void pipeAndClose(TlsConnection, TlsConnection, RelayOptions);

}  // namespace ferrygate
