// SPDX-License-Identifier: BSD-2-Clause
// tls/tls_connection.h — a TLS connection over TCP, for both the listening and the dialling side of a
// tunnel. OpenSSL reads and writes the descriptor itself through a small BIO of ours, so no buffers sit
// between them (OpenSSL's own record buffers are given back while the connection is idle), and coroutines
// wait on the socket's readiness. Asio's own TLS stream would keep about 34 KiB of fixed buffers per
// connection and copy every record through a BIO pair (idle TLS relay 80.2 -> 14.5 KiB).
#pragma once
#include <openssl/ssl.h>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <tuple>

#include "net/byte_stream.h"
#include "net/plain_connection.h"

namespace ferrygate {

// How long a closure alert may take to leave; the peer's answer is never waited for.
inline constexpr std::chrono::milliseconds kCloseNotifyLimit{1000};

// Which end of the handshake a connection takes.
enum class TlsRole { client, server };

// What the socket's BIO sees of the socket.
struct TlsTransport;

class TlsConnection {
 public:
  // A connection with the settings of `context`, handshake not yet done.
  TlsConnection(Tcp::socket socket, SSL_CTX* context, TlsRole role);
  TlsConnection(TlsConnection&& other) noexcept;
  TlsConnection& operator=(TlsConnection&& other) noexcept;
  ~TlsConnection();

  SSL* ssl() const { return ssl_.get(); }
  Tcp::socket& socket() { return tcp_.socket(); }
  Tcp::socket::executor_type executor() { return tcp_.executor(); }

  // Dynamic record sizing (on unless switched off here): a connection starts with records of about one TCP
  // segment, so the first bytes reach the peer's application early, grows them record by record and sends
  // full 16 KiB records once 128 KiB have gone out. Off: every write fills records as far as it can.
  void setDynamicRecordSizing(bool enabled) { sizing_.enabled = enabled; }

  // The handshake in the connection's role. Errors: OpenSSL's in Asio's SSL category, transport errors as
  // they are, a transport end without a closure alert as stream_truncated.
  asio::awaitable<asio::error_code> handshake();

  // Decrypted bytes already at hand, without waiting: up to the buffer's size, or would_block when there
  // are none yet (then waitRead), eof at the peer's closure alert, stream_truncated at a transport end
  // without one, so a cut-off stream is never taken for a complete one.
  ReadResult tryRead(asio::mutable_buffer buffer);
  // Waits until the next tryRead can make progress (at once when it will report an end).
  asio::awaitable<Waited> waitRead();
  // waitRead with a handler, called on the connection's event loop.
  template <typename Handler>
  void whenReadable(Handler&& woken) {
    if (endPending_) {
      asio::post(executor(), [woken = std::forward<Handler>(woken)]() mutable { woken(asio::error_code()); });
      return;
    }
    socket().async_wait(nextReadWait(), std::forward<Handler>(woken));
  }
  // In records sized as setDynamicRecordSizing says, as far as the socket takes them now. After
  // would_block the next write must start with the bytes not taken (OpenSSL may hold a record of them).
  WriteResult tryWrite(asio::const_buffer buffer);
  // The same, waiting while the socket is full.
  asio::awaitable<asio::error_code> writeAll(asio::const_buffer buffer);
  // Sends the closure alert, once; gives up after kCloseNotifyLimit, closing the connection (the peer takes
  // nothing in). Reading goes on.
  asio::awaitable<asio::error_code> shutdownSend();
  // The closure alert, when the handshake completed and none was sent yet.
  asio::awaitable<void> farewell();
  void close() { tcp_.close(); }
  // A TCP reset without a closure alert.
  void abort() { tcp_.abort(); }

 private:
  // Record payloads: about one TCP segment at the start (an IPv6 minimum-MTU segment less the record's own
  // overhead), one segment more per record, full records after kBoostAfter bytes.
  struct RecordSizing {
    static constexpr size_t kSegmentPayload = 1160;
    static constexpr size_t kFullRecord = 16384;
    static constexpr uint64_t kBoostAfter = 128 * 1024;

    bool enabled = true;
    uint64_t sent = 0;
    size_t records = 0;

    // The most the next record may carry.
    size_t next() const;
    void wrote(size_t bytes);
  };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // A wait for bytes begins: the next read of OpenSSL's goes to the socket again.
  void readingAgain();
  // What the next tryRead waits for: what the last one was short of (bytes, unless OpenSSL had to write).
  Tcp::socket::wait_type nextReadWait();
  // The error of a failed OpenSSL call, after SSL_get_error said `why`.
  asio::error_code failure(int why);
  // Waits for what OpenSSL asked for (SSL_ERROR_WANT_READ or _WRITE).
  asio::awaitable<Waited> waitFor(int why);

  PlainConnection tcp_;
  std::unique_ptr<TlsTransport> transport_;  // read by ssl_'s BIO, so declared before (and freed after) ssl_
  std::unique_ptr<SSL, SslFree> ssl_;
  RecordSizing sizing_;
  int readWants_ = 0;        // what the last tryRead waited for (SSL_ERROR_WANT_READ or _WRITE)
  int writeWants_ = 0;       // what the last tryWrite waited for
  bool endPending_ = false;  // the last tryRead met an end or a failure after its bytes
};

static_assert(ByteStream<TlsConnection>);

}  // namespace ferrygate
