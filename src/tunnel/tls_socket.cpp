/*
 * Drives OpenSSL over a non-blocking TCP socket through a BIO whose callbacks send and receive on
 * the descriptor directly. A call that cannot finish reports which readiness it wants; the
 * coroutines wait for that on the socket and repeat the call. The callbacks leave system errors
 * and the peer's end in the shared transport record, from which failure() builds the Asio error.
 * The loops therefore clear that error and OpenSSL's queue before each call. The handshake has to
 * come before reads and writes, as it also tells OpenSSL which side it plays.
 */
#include "tunnel/tls_socket.h"

#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <openssl/err.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

namespace ferrygate {

// The socket's descriptor, the last system error, whether the peer ended it. During the handshake the
// records of a flight are gathered and sent together when OpenSSL flushes: one send (and one wake-up of
// the peer) per flight instead of one per record.
struct TlsTransport {
  int fd = -1;
  // An errno that means "try again" is never stored here, so nonzero means a real transport
  // failure.
  int error = 0;
  // Set once recv reports the end and not reset afterwards.
  bool ended = false;
  bool gathering = false;
  // Bytes OpenSSL already counts as written; the front is the next to leave.
  std::string flight;
};

namespace {

using Transport = TlsTransport;

Transport& transportOf(BIO* bio) { return *static_cast<Transport*>(BIO_get_data(bio)); }

// Sends never raise SIGPIPE: a peer that has gone away is an error of this connection only.
int sendSome(BIO* bio, const char* data, size_t size) {
  Transport& transport = transportOf(bio);
  const ssize_t sent = send(transport.fd, data, size, MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  // The retry flag makes SSL_get_error answer WANT_WRITE; without it a full socket would look like
  // a failed connection.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  else transport.error = errno;
  return -1;
}

int transportWrite(BIO* bio, const char* data, int size) {
  Transport& transport = transportOf(bio);
  // A retry flag left from an earlier call would disguise a hard failure as a reason to wait.
  BIO_clear_retry_flags(bio);
  if (transport.gathering) {
    // Taking the whole record lets OpenSSL go straight on to the next one of the flight.
    transport.flight.append(data, static_cast<size_t>(size));
    return size;
  }
  return sendSome(bio, data, static_cast<size_t>(size));
}

// Sends the gathered flight; 1 once all of it is out.
long flushFlight(BIO* bio) {
  Transport& transport = transportOf(bio);
  BIO_clear_retry_flags(bio);
  while (!transport.flight.empty()) {
    const int sent = sendSome(bio, transport.flight.data(), transport.flight.size());
    if (sent < 0) return -1;
    // A short send keeps the rest in order: of 3000 bytes with 1400 taken, 1600 stay. If the next
    // send would block, the retry flag is set and a later flush resumes with those 1600.
    transport.flight.erase(0, static_cast<size_t>(sent));
  }
  return 1;
}

int transportRead(BIO* bio, char* data, int size) {
  Transport& transport = transportOf(bio);
  BIO_clear_retry_flags(bio);
  const ssize_t got = recv(transport.fd, data, static_cast<size_t>(size), 0);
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
    case BIO_CTRL_FLUSH:
      return flushFlight(bio);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(transportOf(bio).flight.size());
    case BIO_CTRL_EOF:
      return transportOf(bio).ended ? 1 : 0;
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = transportOf(bio).fd;
      return transportOf(bio).fd;
    default:
      return 0;
  }
}

int transportCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO not marked initialised. The transport is
  // attached later, by the TlsSocket constructor.
  BIO_set_init(bio, 1);
  return 1;
}

int transportDestroy(BIO* bio) {
  // Frees the record but leaves the descriptor open, since the Asio socket owns it.
  delete static_cast<Transport*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* transportMethod() {
  static BIO_METHOD* const method = [] {
    // One method table serves all connections. The descriptor flag in the type lets OpenSSL find
    // this BIO when asked for the connection's descriptor.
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

bool wantsWaiting(int why) { return why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE; }

}  // namespace

TlsSocket::TlsSocket(Tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  if (ssl_ == nullptr) throw std::bad_alloc();  // SSL_new fails only without memory
  // Partial writes let a call return after one record, so the caller learns how much was taken.
  // The moving buffer mode allows a repeated write from another address with the same content.
  // Auto retry handles records without application data inside the call.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS | SSL_MODE_AUTO_RETRY);
  asio::error_code ignored;
  // The BIO calls send and recv itself, so these must return EAGAIN instead of blocking the thread
  // that runs the coroutines.
  socket_.non_blocking(true, ignored);
  BIO* bio = BIO_new(transportMethod());
  transport_ = new Transport{socket_.native_handle()};
  BIO_set_data(bio, transport_);
  // One reference covers both directions when the same BIO is given twice; from here SSL_free
  // releases the BIO and the transport too.
  SSL_set_bio(ssl_, bio, bio);
}

// Moving keeps the descriptor number, so the transport's copy stays valid. The source is left with
// null pointers, and its destructor's SSL_free then does nothing.
TlsSocket::TlsSocket(TlsSocket&& other) noexcept
    : socket_(std::move(other.socket_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      transport_(std::exchange(other.transport_, nullptr)),
      readWants_(other.readWants_),
      endPending_(other.endPending_) {}

TlsSocket& TlsSocket::operator=(TlsSocket&& other) noexcept {
  if (this != &other) {
    SSL_free(ssl_);
    socket_ = std::move(other.socket_);
    ssl_ = std::exchange(other.ssl_, nullptr);
    transport_ = std::exchange(other.transport_, nullptr);
    readWants_ = other.readWants_;
    endPending_ = other.endPending_;
  }
  return *this;
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

// The same errors as Asio's TLS streams, so their callers read them alike.
asio::error_code TlsSocket::failure(int why) {
  const unsigned long queued = ERR_get_error();
  if (why == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (transport_->error != 0) return {transport_->error, asio::system_category()};
  // Has to come before the SSL error check: OpenSSL 3 reports an end without a closure alert as
  // SSL_ERROR_SSL, which would hide the truncation.
  if (transport_->ended && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
    return asio::ssl::error::stream_truncated;
  }
  if (why == SSL_ERROR_SSL || (why == SSL_ERROR_SYSCALL && queued != 0)) {
    return {static_cast<int>(queued), asio::error::get_ssl_category()};
  }
  if (why == SSL_ERROR_SYSCALL) return asio::ssl::error::unspecified_system_error;
  return asio::ssl::error::unexpected_result;
}

// Asio re-arms the descriptor for every wait, so readiness that came before the wait is seen too.
asio::awaitable<asio::error_code> TlsSocket::waitFor(int why) {
  // The direction follows OpenSSL's answer, not the caller's operation: a TLS read may need to
  // write first, and the reverse.
  const auto wait = why == SSL_ERROR_WANT_WRITE ? Tcp::socket::wait_write : Tcp::socket::wait_read;
  auto [error] = co_await socket_.async_wait(wait, kAsTuple);
  co_return error;
}

asio::awaitable<std::tuple<asio::error_code>> TlsSocket::async_handshake(
    asio::ssl::stream_base::handshake_type type, const std::decay_t<decltype(kAsTuple)>&) {
  if (type == asio::ssl::stream_base::client) SSL_set_connect_state(ssl_);
  else SSL_set_accept_state(ssl_);
  transport_->gathering = true;
  asio::error_code error;
  for (;;) {
    ERR_clear_error();
    transport_->error = 0;
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) break;
    const int why = SSL_get_error(ssl_, result);
    if (!wantsWaiting(why)) {
      error = failure(why);
      break;
    }
    error = co_await waitFor(why);
    if (error) break;
  }
  // What is still gathered (a failed handshake's alert; normally nothing) goes out as the socket takes it.
  while (!error && flushFlight(SSL_get_wbio(ssl_)) != 1 && transport_->error == 0) {
    error = co_await waitFor(SSL_ERROR_WANT_WRITE);
  }
  transport_->gathering = false;
  // Swapping with an empty string gives the memory back, which clear() need not do.
  std::string().swap(transport_->flight);
  co_return std::tuple<asio::error_code>{error};
}

ReadResult TlsSocket::tryRead(asio::mutable_buffer buffer) {
  auto* into = static_cast<char*>(buffer.data());
  size_t total = 0;
  endPending_ = false;
  // Several records per call when they are there: fewer, larger writes on the other side.
  while (total < buffer.size()) {
    ERR_clear_error();
    transport_->error = 0;
    size_t got = 0;
    if (SSL_read_ex(ssl_, into + total, buffer.size() - total, &got) == 1) {
      // With a 40000-byte buffer and two full records of 16384 waiting, the loop collects 32768,
      // then meets WANT_READ and returns them without an error.
      total += got;
      continue;
    }
    const int why = SSL_get_error(ssl_, 0);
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

asio::awaitable<asio::error_code> TlsSocket::waitRead() {
  // The socket may never become ready again after a failure, so waiting here could hang with the
  // error still unreported.
  if (endPending_) co_return asio::error_code();
  co_return co_await waitFor(readWants_ != 0 ? readWants_ : SSL_ERROR_WANT_READ);
}

asio::awaitable<std::tuple<asio::error_code, size_t>> TlsSocket::readSomeWaiting(asio::mutable_buffer buffer) {
  for (;;) {
    const ReadResult read = tryRead(buffer);
    if (read.error != asio::error::would_block) co_return std::tuple<asio::error_code, size_t>{read.error, read.size};
    const asio::error_code waited = co_await waitRead();
    if (waited) co_return std::tuple<asio::error_code, size_t>{waited, 0};
  }
}

asio::awaitable<std::tuple<asio::error_code, size_t>> TlsSocket::writeSome(asio::const_buffer buffer) {
  if (buffer.size() == 0) co_return std::tuple<asio::error_code, size_t>{};
  for (;;) {
    ERR_clear_error();
    transport_->error = 0;
    size_t written = 0;
    // After a wait OpenSSL expects the same write again, so the loop passes the buffer unchanged;
    // its memory must stay valid until the coroutine ends.
    if (SSL_write_ex(ssl_, buffer.data(), buffer.size(), &written) == 1) {
      co_return std::tuple<asio::error_code, size_t>{asio::error_code(), written};
    }
    const int why = SSL_get_error(ssl_, 0);
    if (!wantsWaiting(why)) co_return std::tuple<asio::error_code, size_t>{failure(why), 0};
    const asio::error_code waited = co_await waitFor(why);
    if (waited) co_return std::tuple<asio::error_code, size_t>{waited, 0};
  }
}

// SSL_shutdown only sends here: the peer's alert, if any, comes through the reading direction.
asio::awaitable<asio::error_code> TlsSocket::sendCloseNotify(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0 || !SSL_is_init_finished(ssl_) || !socket_.is_open()) {
    co_return asio::error_code();
  }
  // Created outside the loop, so the limit covers all attempts together and not each wait.
  asio::steady_timer giveUp(socket_.get_executor(), limit);
  for (;;) {
    ERR_clear_error();
    transport_->error = 0;
    const int result = SSL_shutdown(ssl_);
    // 0 means our alert is out and the peer's has not been seen, 1 that both are done; either is
    // enough here.
    if (result >= 0) co_return asio::error_code();
    const int why = SSL_get_error(ssl_, result);
    if (why != SSL_ERROR_WANT_WRITE) co_return failure(why);
    auto first = co_await (socket_.async_wait(Tcp::socket::wait_write, kAsTuple) || giveUp.async_wait(kAsTuple));
    if (first.index() == 1) {
      // The peer takes nothing in: give the connection up.
      asio::error_code ignored;
      socket_.close(ignored);
      co_return asio::error::timed_out;
    }
    if (auto [error] = std::get<0>(first); error) co_return error;
  }
}

}  // namespace ferrygate
