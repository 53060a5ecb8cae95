// SPDX-License-Identifier: BSD-2-Clause
// tests/support/proxy_peers.h — the real peers of the PROXY protocol for tests: haproxy in TCP mode in front
// of a server, sending it a v1 or v2 header, or behind a tunnel, reading the header it sends; nginx's stream
// module behind a tunnel, answering every connection with the addresses the header it received carried; and
// the v2 header as a backend of a test reads it.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "proxy/proxy_header.h"

#include "support/certs.h"
#include "support/net.h"
#include "support/process.h"

namespace ferrygate::test {

// Whether `name` is found in PATH: tests of a missing peer skip.
bool havePeer(const std::string& name);

// Until host:port accepts a connection (which is closed at once); false after the time limit.
bool waitForListener(const std::string& host, int port);

// haproxy on host:port in TCP mode passing each connection to 127.0.0.1:serverPort with `sendProxy`
// ("send-proxy" for v1, "send-proxy-v2"); listening once it returns.
std::unique_ptr<Child> startHaproxyFront(const TempDir& dir, const std::string& host, int port, int serverPort,
                                         const std::string& sendProxy);

// haproxy on 127.0.0.1:port in TCP mode taking a PROXY header ("accept-proxy") and passing each connection
// on to 127.0.0.1:serverPort, writing a line of `logFormat` on its standard output as each one ends;
// listening once it returns.
std::unique_ptr<Child> startHaproxyBehind(const TempDir& dir, int port, int serverPort, const std::string& logFormat);

// nginx on 127.0.0.1:port taking a PROXY header (then TLS with `tls` when given) and answering
// "<source address> <source port> <destination address> <destination port>\n" from the header, then closing;
// listening once it returns.
std::unique_ptr<Child> startNginxProxyEcho(const TempDir& dir, int port, const CertFiles* tls);

// The v2 header at the start of `conn`, exactly its bytes; none when what comes is no complete one.
std::optional<ProxyHeader> readProxyV2Header(Conn& conn);

}  // namespace ferrygate::test
