// SPDX-License-Identifier: BSD-2-Clause
#include "support/stream_peer.h"

#include <openssl/err.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

namespace ferrygate::test {

// Gives a test one end of a connection with the same calls for plain TCP and TLS; a null ssl_
// selects the plain path. The StreamPeer constructor runs the handshake to its end, so ready
// should be checked before data is exchanged. receive and receiveAll both loop over readSome,
// which turns the outcome of a failed read into a StreamEnd.
std::ostream& operator<<(std::ostream& out, StreamEnd end) {
  switch (end) {
    case StreamEnd::closureAlert: return out << "closure alert";
    case StreamEnd::tcpEnd: return out << "TCP end";
    case StreamEnd::fatalAlert: return out << "fatal alert";
    case StreamEnd::reset: return out << "reset";
    case StreamEnd::other: return out << "other failure";
  }
  return out;
}

SslContext testClientContext(int minVersion, int maxVersion) {
  SslContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // 0 would lift the limits the system's OpenSSL settings give.
  if (minVersion != 0) SSL_CTX_set_min_proto_version(ctx.get(), minVersion);
  if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  return ctx;
}

SslContext testServerContext(const CertFiles& cert) {
  SslContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_use_certificate_chain_file(ctx.get(), cert.cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx.get(), cert.key.c_str(), SSL_FILETYPE_PEM);
  return ctx;
}

StreamPeer::StreamPeer(Conn& conn, SSL_CTX* tls, bool server) : conn_(conn) {
  if (tls == nullptr) {
    ready_ = conn.valid();
    return;
  }
  // This applies to the whole process; without it, a write to a closed connection would kill the
  // test instead of failing.
  signal(SIGPIPE, SIG_IGN);  // OpenSSL's socket BIO writes with plain write()
  ssl_.reset(SSL_new(tls));
  // SSL_set_fd does not take over the descriptor, so freeing the SSL leaves the socket to `conn`.
  SSL_set_fd(ssl_.get(), conn.fd());
  // Validity is tested first, so no handshake is tried on a failed connection; only a result of 1
  // means it completed.
  ready_ = conn.valid() && (server ? SSL_accept(ssl_.get()) : SSL_connect(ssl_.get())) == 1;
}

bool StreamPeer::send(std::string_view data) {
  if (!ssl_) return conn_.sendAll(data);
  size_t written = 0;
  // Empty data succeeds without a call to OpenSSL. Otherwise success means all of it was written,
  // as partial writes are not enabled.
  return data.empty() || SSL_write_ex(ssl_.get(), data.data(), data.size(), &written) == 1;
}

size_t StreamPeer::readSome(char* buffer, size_t size, StreamEnd& end) {
  if (!ssl_) {
    for (;;) {
      const ssize_t n = ::recv(conn_.fd(), buffer, size, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      end = n == 0 ? StreamEnd::tcpEnd : errno == ECONNRESET ? StreamEnd::reset : StreamEnd::other;
      return 0;
    }
  }
  // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
  // could give this read a wrong cause.
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  const int result = SSL_read_ex(ssl_.get(), buffer, size, &got);
  if (result == 1) return got;
  // Saved at once, before a later call can change errno.
  const int failedErrno = errno;
  const int why = SSL_get_error(ssl_.get(), result);
  const int reason = ERR_GET_REASON(ERR_peek_error());
  // OpenSSL reports a received fatal alert as its number plus SSL_AD_REASON_OFFSET (1000):
  // handshake_failure, 40, arrives as reason 1040. An end of TCP without close_notify has a reason
  // of its own, tested before that range.
  if (why == SSL_ERROR_ZERO_RETURN) end = StreamEnd::closureAlert;
  else if (why == SSL_ERROR_SYSCALL && failedErrno == ECONNRESET) end = StreamEnd::reset;
  else if (why == SSL_ERROR_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) end = StreamEnd::tcpEnd;
  else if (why == SSL_ERROR_SSL && reason >= SSL_AD_REASON_OFFSET) end = StreamEnd::fatalAlert;  // a received alert
  else end = StreamEnd::other;
  return 0;
}

std::string StreamPeer::receive(size_t size) {
  std::string data;
  char buffer[16384];
  StreamEnd end;
  while (data.size() < size) {
    // The request never exceeds what is still missing, so later bytes stay for the next call: for
    // 20000 bytes it asks for at most 16384, then 3616 if the first read was full.
    const size_t got = readSome(buffer, std::min(sizeof buffer, size - data.size()), end);
    if (got == 0) break;
    data.append(buffer, got);
  }
  return data;
}

Received StreamPeer::receiveAll() {
  Received received;
  char buffer[16384];
  // `end` is set only by the read that returns 0, which also stops the loop.
  for (size_t got; (got = readSome(buffer, sizeof buffer, received.end)) > 0;) received.data.append(buffer, got);
  return received;
}

void StreamPeer::end(Ending how) {
  switch (how) {
    case Ending::clean:
      // One call sends the closure alert without waiting for the other side's, so reading can go
      // on.
      if (ssl_) SSL_shutdown(ssl_.get());
      else conn_.shutdownSend();
      break;
    case Ending::bareTcpEnd: conn_.shutdownSend(); break;
    case Ending::reset: conn_.reset(); break;
  }
}

TlsClient::TlsClient(int port, int minVersion, int maxVersion)
    : conn(Conn::dial("127.0.0.1", port)),
      tls(testClientContext(minVersion, maxVersion)),
      peer(conn, tls.get(), false) {}

}  // namespace ferrygate::test
