// SPDX-License-Identifier: BSD-2-Clause
// bench/loadgen/clients.h — the measuring clients of the benchmark; each prints one line of name=value.
#pragma once
#include <string>

#include "common.h"

namespace fgload {

struct ClientOptions {
  sockaddr_in to{};
  std::string tls;          // "1.2" or "1.3" for TLS; plain when empty
  size_t streams = 1;       // bulk: parallel connections
  size_t procs = 1;         // handshakes: processes ...
  size_t threads = 1;       // ... of this many threads each; idle: connecting threads
  size_t count = 10000;     // ping-pong: round trips; idle: connections
  size_t size = 64;         // ping-pong, handshakes: message size (handshakes: 0 for none)
  double warmup = 0.5;      // seconds not counted at the start of a rated run
  double seconds = 3;       // counted seconds; idle: how long the connections are held
  bool silent = false;      // idle: connect and send nothing (no TLS handshake, no exchange)
  std::string proxyHeader;  // handshakes, pingpong: "v1" or "v2" sends a PROXY header first, as a balancer does
  bool resume = false;      // handshakes: offer the session ticket of the thread's last connection
  std::string certFile;     // handshakes: a client certificate (and its key) to present
  std::string keyFile;
  size_t sources = 0;   // handshakes: connect from this many loopback addresses (127.0.0.1 on), in turn
  bool status = false;  // handshakes: ask for the certificate's OCSP status (a stapled response)
};

// Bulk upload on `streams` connections: gbit_per_s.
void runBulk(const ClientOptions& options);
// New handshakes, each on a new connection with one exchange of `size` bytes, closed once done:
// handshakes_per_s, failures; full ones, or with `resume` resumed from the thread's last session ticket
// (also resumed=N, how many the server took).
void runHandshakes(const ClientOptions& options);
// Round trips of `size` bytes on one connection: p50_us, p99_us.
void runPingPong(const ClientOptions& options);
// Opens `count` connections, one exchange on each (none when silent), prints "ready open=N failures=M",
// holds them, exits.
void runIdle(const ClientOptions& options);

}  // namespace fgload
