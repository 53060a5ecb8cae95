// tests/support/tls_peers.h — free loopback ports and the independent TLS servers (openssl s_server,
// gnutls-serv) that the TLS tests talk to.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace ferrygate::test {

// The full path of a program found in PATH (empty when missing).
std::string FindProgram(const std::string& name);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// `openssl s_server` on 127.0.0.1:port with the given extra arguments, started and ready to accept.
std::unique_ptr<Child> StartOpensslServer(int port, const std::vector<std::string>& args);
// `gnutls-serv` on the port (all addresses) with the given extra arguments, started and ready to accept.
std::unique_ptr<Child> StartGnutlsServer(int port, const std::vector<std::string>& args);

}  // namespace ferrygate::test
