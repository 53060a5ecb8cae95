// SPDX-License-Identifier: BSD-2-Clause
// tests/support/tls_peers.h — the independent TLS peers the TLS tests talk to: servers (openssl s_server,
// gnutls-serv) started on a loopback port and ready to accept, and the programs of the clients.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace ferrygate::test {

// The file of a peer program found in PATH; a failure of the calling test (and the bare name) when there is none.
std::string peerProgram(const std::string& name);

// `openssl s_server` on 127.0.0.1:port with the given extra arguments. With port 0 it listens on a port of its
// own choice, written back to `port`, so no other test can take the port between choosing and binding it.
std::unique_ptr<Child> startOpensslServer(int& port, const std::vector<std::string>& args);
// `gnutls-serv` on the port (every local address) with the given extra arguments.
std::unique_ptr<Child> startGnutlsServer(int port, const std::vector<std::string>& args);

}  // namespace ferrygate::test
