// SPDX-License-Identifier: BSD-2-Clause
#include "tls/tls_connection.h"

#include <sys/socket.h>

#include <openssl/err.h>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <utility>

namespace ferrygate {

// The socket's descriptor, the last system error, whether the peer ended it, whether the last read drained
// the socket. During the handshake the records OpenSSL writes are gathered and sent together once its call
// returns: one send (and one wake-up of the peer) per flight instead of one per record, and a TLS 1.3
// server's session tickets in one send.
struct TlsTransport {
  int fd = -1;
  int error = 0;
  bool ended = false;
  // The socket gave fewer bytes than asked for, and no wait for more began since: another read would only
  // find it empty (one system call for nothing per handshake flight and per relay wake-up), so OpenSSL is
  // told to retry at once. Every such retry is followed by a wait, and a wait clears it.
  bool drained = false;
  bool gathering = false;
  std::string flight;
};

namespace {

TlsTransport& transportOf(BIO* bio) { return *static_cast<TlsTransport*>(BIO_get_data(bio)); }

// Sends never raise SIGPIPE: a peer that has gone away is an error of this connection only.
int sendSome(BIO* bio, const char* data, size_t size) {
  TlsTransport& transport = transportOf(bio);
  const ssize_t sent = send(transport.fd, data, size, MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  else transport.error = errno;
  return -1;
}

int transportWrite(BIO* bio, const char* data, int size) {
  TlsTransport& transport = transportOf(bio);
  BIO_clear_retry_flags(bio);
  if (transport.gathering) {
    transport.flight.append(data, static_cast<size_t>(size));
    return size;
  }
  return sendSome(bio, data, static_cast<size_t>(size));
}

// Sends the gathered flight; 1 once all of it is out.
long flushFlight(BIO* bio) {
  TlsTransport& transport = transportOf(bio);
  BIO_clear_retry_flags(bio);
  while (!transport.flight.empty()) {
    const int sent = sendSome(bio, transport.flight.data(), transport.flight.size());
    if (sent < 0) return -1;
    transport.flight.erase(0, static_cast<size_t>(sent));
  }
  return 1;
}

int transportRead(BIO* bio, char* data, int size) {
  TlsTransport& transport = transportOf(bio);
  BIO_clear_retry_flags(bio);
  if (transport.drained) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const ssize_t got = recv(transport.fd, data, static_cast<size_t>(size), 0);
  transport.drained = got < size;
  if (got > 0) return static_cast<int>(got);
  if (got == 0) {
    transport.ended = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  else transport.error = errno;
  return -1;
}

long transportControl(BIO* bio, int command, long, void* pointer) {
  switch (command) {
    case BIO_CTRL_FLUSH: return transportOf(bio).gathering ? 1 : flushFlight(bio);
    case BIO_CTRL_WPENDING: return static_cast<long>(transportOf(bio).flight.size());
    case BIO_CTRL_EOF: return transportOf(bio).ended ? 1 : 0;
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = transportOf(bio).fd;
      return transportOf(bio).fd;
    default: return 0;
  }
}

int transportCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The transport belongs to its connection, which frees it after the SSL object and so after the BIO.
int transportDestroy(BIO* bio) {
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* transportMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tcp socket");
    BIO_meth_set_write(made, transportWrite);
    BIO_meth_set_read(made, transportRead);
    BIO_meth_set_ctrl(made, transportControl);
    BIO_meth_set_create(made, transportCreate);
    BIO_meth_set_destroy(made, transportDestroy);
    return made;
  }();
  return method;
}

// The wait of a read whose end is already known: none.
asio::awaitable<Waited> readyAtOnce() { co_return Waited{}; }

bool wantsWaiting(int why) { return why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE; }

}  // namespace

TlsConnection::TlsConnection(Tcp::socket socket, SSL_CTX* context, TlsRole role)
    : tcp_(std::move(socket)), ssl_(SSL_new(context)) {
  if (!ssl_) throw std::bad_alloc();  // SSL_new fails only without memory
  SSL* ssl = ssl_.get();
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS |
                        SSL_MODE_AUTO_RETRY);
  if (role == TlsRole::client) SSL_set_connect_state(ssl);
  else SSL_set_accept_state(ssl);
  asio::error_code ignored;
  if (!this->socket().non_blocking()) this->socket().non_blocking(true, ignored);
  transport_ = std::make_unique<TlsTransport>(TlsTransport{this->socket().native_handle()});
  BIO* bio = BIO_new(transportMethod());
  BIO_set_data(bio, transport_.get());
  SSL_set_bio(ssl, bio, bio);
}

TlsConnection::TlsConnection(TlsConnection&& other) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&& other) noexcept = default;
TlsConnection::~TlsConnection() = default;

size_t TlsConnection::RecordSizing::next() const {
  if (!enabled || sent >= kBoostAfter) return SIZE_MAX;
  return std::min(kFullRecord, kSegmentPayload * (records + 1));
}

void TlsConnection::RecordSizing::wrote(size_t bytes) {
  sent += bytes;
  records++;
}

// The errors Asio's TLS streams report, so callers tell the ends and failures apart the same way.
asio::error_code TlsConnection::failure(int why) {
  const unsigned long queued = ERR_get_error();
  if (why == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (transport_->error != 0) return {transport_->error, asio::system_category()};
  if (transport_->ended && (SSL_get_shutdown(ssl()) & SSL_RECEIVED_SHUTDOWN) == 0) {
    return asio::ssl::error::stream_truncated;
  }
  if (why == SSL_ERROR_SSL || (why == SSL_ERROR_SYSCALL && queued != 0)) {
    return {static_cast<int>(queued), asio::error::get_ssl_category()};
  }
  if (why == SSL_ERROR_SYSCALL) return asio::ssl::error::unspecified_system_error;
  return asio::ssl::error::unexpected_result;
}

void TlsConnection::readingAgain() { transport_->drained = false; }

asio::awaitable<Waited> TlsConnection::waitFor(int why) {
  if (why == SSL_ERROR_WANT_WRITE) return tcp_.waitWrite();
  readingAgain();
  return tcp_.waitRead();
}

asio::awaitable<asio::error_code> TlsConnection::handshake() {
  transport_->gathering = true;
  BIO* const bio = SSL_get_wbio(ssl());
  asio::error_code error;
  for (;;) {
    ERR_clear_error();
    transport_->error = 0;
    const int result = SSL_do_handshake(ssl());
    const int why = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl(), result);
    if (result != 1 && !wantsWaiting(why)) {
      // The alert of a failed handshake goes out as far as the socket takes it now.
      error = failure(why);
      flushFlight(bio);
      break;
    }
    // What the call gathered goes out before anything is waited for.
    while (!error && flushFlight(bio) != 1) {
      if (transport_->error != 0) error.assign(transport_->error, asio::system_category());
      else std::tie(error) = co_await tcp_.waitWrite();
    }
    if (error || result == 1) break;
    std::tie(error) = co_await waitFor(why);
    if (error) break;
  }
  transport_->gathering = false;
  std::string().swap(transport_->flight);
  co_return error;
}

ReadResult TlsConnection::tryRead(asio::mutable_buffer buffer) {
  auto* into = static_cast<char*>(buffer.data());
  size_t total = 0;
  endPending_ = false;
  // Several records per call when they are there: fewer, larger writes on the other side.
  while (total < buffer.size()) {
    ERR_clear_error();
    transport_->error = 0;
    size_t got = 0;
    if (SSL_read_ex(ssl(), into + total, buffer.size() - total, &got) == 1) {
      total += got;
      continue;
    }
    const int why = SSL_get_error(ssl(), 0);
    if (wantsWaiting(why)) {
      readWants_ = why;
      if (total > 0) break;
      return {asio::error::would_block, 0};
    }
    // The bytes before an end or a failure go out first; the next call meets it again.
    if (total > 0) {
      endPending_ = true;
      break;
    }
    return {failure(why), 0};
  }
  return {asio::error_code(), total};
}

// A plain function, not a coroutine: a relay waiting to read holds no frame of it.
Tcp::socket::wait_type TlsConnection::nextReadWait() {
  if (readWants_ == SSL_ERROR_WANT_WRITE) return Tcp::socket::wait_write;
  readingAgain();
  return Tcp::socket::wait_read;
}

asio::awaitable<Waited> TlsConnection::waitRead() {
  if (endPending_) return readyAtOnce();
  return socket().async_wait(nextReadWait(), kAsTuple);
}

// Each write of at most 16 KiB becomes exactly one record, so capping the writes sizes the records.
WriteResult TlsConnection::tryWrite(asio::const_buffer buffer) {
  WriteResult result;
  while (result.size < buffer.size()) {
    const size_t size = std::min(buffer.size() - result.size, sizing_.next());
    ERR_clear_error();
    transport_->error = 0;
    size_t written = 0;
    if (SSL_write_ex(ssl(), static_cast<const char*>(buffer.data()) + result.size, size, &written) != 1) {
      const int why = SSL_get_error(ssl(), 0);
      writeWants_ = why;
      result.error = wantsWaiting(why) ? asio::error_code(asio::error::would_block) : failure(why);
      break;
    }
    sizing_.wrote(written);
    result.size += written;
  }
  return result;
}

asio::awaitable<asio::error_code> TlsConnection::writeAll(asio::const_buffer buffer) {
  for (;;) {
    const WriteResult now = tryWrite(buffer);
    buffer += now.size;
    if (now.error != asio::error::would_block) co_return now.error;
    const auto [waited] = co_await waitFor(writeWants_);
    if (waited) co_return waited;
  }
}

asio::awaitable<void> TlsConnection::farewell() { co_await shutdownSend(); }

// SSL_shutdown only sends here: the peer's alert, if any, comes through the reading direction.
asio::awaitable<asio::error_code> TlsConnection::shutdownSend() {
  using namespace asio::experimental::awaitable_operators;
  if ((SSL_get_shutdown(ssl()) & SSL_SENT_SHUTDOWN) != 0 || !SSL_is_init_finished(ssl()) || !socket().is_open()) {
    co_return asio::error_code();
  }
  asio::steady_timer giveUp(executor(), kCloseNotifyLimit);
  for (;;) {
    ERR_clear_error();
    transport_->error = 0;
    const int result = SSL_shutdown(ssl());
    if (result >= 0) co_return asio::error_code();
    const int why = SSL_get_error(ssl(), result);
    if (why != SSL_ERROR_WANT_WRITE) co_return failure(why);
    auto first = co_await (tcp_.waitWrite() || giveUp.async_wait(kAsTuple));
    if (first.index() == 1) {
      // The peer takes nothing in: give the connection up.
      tcp_.close();
      co_return asio::error::timed_out;
    }
    if (asio::error_code error = std::get<0>(std::get<0>(first)); error) co_return error;
  }
}

}  // namespace ferrygate
