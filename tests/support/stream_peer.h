// SPDX-License-Identifier: BSD-2-Clause
// tests/support/stream_peer.h — one end of a test connection, plain or TLS on OpenSSL of its own, that can
// end its sending in a chosen way (closure alert, bare TCP end, reset) and tells exactly how the stream it
// reads ended: for tests of what a tunnel passes on when one side stops.
#pragma once
#include <openssl/ssl.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "support/certs.h"
#include "support/net.h"

namespace ferrygate::test {

// How the incoming stream ended, as its reader saw it.
enum class StreamEnd {
  closureAlert,  // TLS close_notify
  tcpEnd,        // a TCP end (FIN); on TLS without a closure alert before it
  fatalAlert,    // a TLS alert that ends the connection
  reset,         // ECONNRESET
  other,         // any other failure, or the read time limit
};
std::ostream& operator<<(std::ostream& out, StreamEnd end);

// How a peer ends its sending.
enum class Ending {
  clean,       // TLS: the closure alert alone, the TCP connection stays open; plain: a TCP half-close
  bareTcpEnd,  // a TCP half-close without a closure alert (a truncated TLS stream)
  reset,       // the TCP connection closed with a reset
};

// What a peer read up to the end of its incoming stream.
struct Received {
  std::string data;
  StreamEnd end = StreamEnd::other;
};

using SslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
// Settings of a test TLS client (no verification, TLS versions from `minVersion` to `maxVersion`, 0: no
// limit) and of a test TLS server presenting `cert`.
SslContext testClientContext(int minVersion = 0, int maxVersion = 0);
SslContext testServerContext(const CertFiles& cert);

class StreamPeer {
 public:
  // Plain on `conn` when `tls` is null; otherwise the TLS handshake (as server or client) runs here.
  // `conn` stays the caller's and must outlive the peer.
  StreamPeer(Conn& conn, SSL_CTX* tls, bool server);
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;

  // The handshake completed (always true for plain).
  bool ready() const { return ready_; }
  bool send(std::string_view data);
  // Up to `size` bytes (fewer at the end of the stream).
  std::string receive(size_t size);
  // Everything up to the end of the incoming stream, and how it ended.
  Received receiveAll();
  void end(Ending how);
  // The TLS connection (null for plain), for what the test asks about the handshake.
  SSL* ssl() const { return ssl_.get(); }

 private:
  // Reads once into `buffer`; the bytes read, or 0 with `end` set.
  size_t readSome(char* buffer, size_t size, StreamEnd& end);

  Conn& conn_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  bool ready_ = false;
};

// A test TLS client on a connection of its own to 127.0.0.1:port, for what s_client and gnutls-cli cannot do
// (go on after the closure alert, vanish in the middle of a transfer); it talks through `peer`.
struct TlsClient {
  TlsClient(int port, int minVersion, int maxVersion = 0);

  Conn conn;
  SslContext tls;
  StreamPeer peer;  // after the connection and the settings it uses
};

}  // namespace ferrygate::test
