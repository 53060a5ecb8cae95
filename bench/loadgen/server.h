// SPDX-License-Identifier: BSD-2-Clause
// bench/loadgen/server.h — the benchmark's backends: sink or echo, plain or TLS, on one loopback port.
#pragma once
#include <string>

#include "common.h"

namespace fgload {

struct ServerOptions {
  sockaddr_in at{};
  bool echo = false;     // write back what was read; otherwise discard it
  std::string certFile;  // TLS when set
  std::string keyFile;
  size_t threads = 1;
};

// Serves forever.
void runServer(const ServerOptions& options);

}  // namespace fgload
