// SPDX-License-Identifier: BSD-2-Clause
// app/listen_probe.h — for the configuration check: whether a tunnel's listen address could be bound now,
// without listening on it, and whether what holds it is this program's own running daemon.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrygate {

// Where a listener would bind: the host as resolved ("" for every address) and the port.
struct ListenPlace {
  std::string host;
  int64_t port = 0;
  // Whether two tunnels on these places would meet on one port: the same port, and one of them on every
  // address or both on the same one.
  bool overlaps(const ListenPlace& other) const;
};

// Resolves and binds the address as a listener would (address reuse on, dual stack for an empty host) and
// closes the socket at once; nothing ever listens on it. The error reads like the start's:
// "listen tcp 127.0.0.1:8443: bind: address already in use".
Result<ListenPlace> probeListenAddress(std::string_view host, int64_t port);

// Whether a process of this same program (by its command name) holds a listening TCP socket on `port`: the
// daemon a reload is about to be sent to. False when that cannot be told (another user's processes, or no
// way to list sockets).
bool heldByThisProgram(int64_t port);

}  // namespace ferrygate
