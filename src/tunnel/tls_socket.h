// tunnel/tls_socket.h — a TLS connection driven straight on its TCP socket: OpenSSL reads and writes the
// descriptor itself through a small BIO of ours, so no buffers sit between them (OpenSSL's own record
// buffers are given back while the connection is idle), and coroutines wait on the socket's readiness.
#pragma once
#include <asio/co_spawn.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream_base.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <tuple>
#include <type_traits>

#include "tunnel/byte_stream.h"

namespace ferrygate {

// What the socket's BIO saw; owned by the BIO.
struct TlsTransport;

class TlsSocket {
 public:
  using executor_type = Tcp::socket::executor_type;

  // A connection with the settings of `context`, handshake not yet done.
  TlsSocket(Tcp::socket socket, asio::ssl::context& context);
  TlsSocket(TlsSocket&& other) noexcept;
  TlsSocket& operator=(TlsSocket&& other) noexcept;
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  ~TlsSocket();

  SSL* native_handle() const { return ssl_; }
  Tcp::socket& next_layer() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  // The handshake as the given side; the result is a one-element tuple, as Asio's streams give it with
  // `kAsTuple`. Errors are those Asio's TLS streams report (OpenSSL's in the SSL category, transport
  // errors as they are, a transport end without a closure alert as stream_truncated).
  asio::awaitable<std::tuple<asio::error_code>> async_handshake(asio::ssl::stream_base::handshake_type type,
                                                                const std::decay_t<decltype(kAsTuple)>&);

  // Decrypted bytes already at hand, without waiting: up to the buffer's size, or would_block when there
  // are none yet (then waitRead), eof at the peer's closure alert, stream_truncated at a transport end
  // without one.
  ReadResult tryRead(asio::mutable_buffer buffer);
  // Waits until the next tryRead can make progress (at once when it will report an end).
  asio::awaitable<asio::error_code> waitRead();
  // Writes as one record at most 16 KiB of `buffer`, waiting while the socket is full; the bytes taken.
  asio::awaitable<std::tuple<asio::error_code, size_t>> writeSome(asio::const_buffer buffer);
  // Sends the closure alert, once; gives up after `limit` (the peer takes nothing in). Reading goes on.
  asio::awaitable<asio::error_code> sendCloseNotify(std::chrono::milliseconds limit);

  // Asio's stream interface, so the composed operations (asio::async_write, async_read_until) work on it:
  // one read of what is there (waiting for it first), one record written, from the first buffer given.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return start<void(asio::error_code, size_t)>(readSomeWaiting(*asio::buffer_sequence_begin(buffers)), token);
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return start<void(asio::error_code, size_t)>(writeSome(*asio::buffer_sequence_begin(buffers)), token);
  }

 private:
  // The error of a failed OpenSSL call, after SSL_get_error said `why`.
  asio::error_code failure(int why);
  // Waits for what OpenSSL asked for; false when the wait failed (the socket closed, the deadline passed).
  asio::awaitable<asio::error_code> waitFor(int why);

  asio::awaitable<std::tuple<asio::error_code, size_t>> readSomeWaiting(asio::mutable_buffer buffer);
  // Runs `operation` for a completion token, handing its (error, size) result to the handler.
  template <typename Signature, typename Token>
  auto start(asio::awaitable<std::tuple<asio::error_code, size_t>> operation, Token& token) {
    return asio::async_initiate<Token, Signature>(
        [this](auto handler, auto op) {
          asio::co_spawn(get_executor(), std::move(op),
                         [handler = std::move(handler)](std::exception_ptr, std::tuple<asio::error_code, size_t> r) mutable {
                           std::move(handler)(std::get<0>(r), std::get<1>(r));
                         });
        },
        token, std::move(operation));
  }

  Tcp::socket socket_;
  SSL* ssl_ = nullptr;
  TlsTransport* transport_ = nullptr;  // owned by the BIO, which the SSL object owns
  int readWants_ = 0;               // what the last tryRead waited for (SSL_ERROR_WANT_READ or _WRITE)
  bool endPending_ = false;         // the last tryRead met an end or a failure after its bytes
};

}  // namespace ferrygate
