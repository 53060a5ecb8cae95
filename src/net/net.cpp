// SPDX-License-Identifier: BSD-2-Clause
#include "net/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <asio/post.hpp>

#include "base/c_names.h"
#include "base/format.h"
#include "base/text.h"

namespace ferrygate {

namespace {

constexpr int kKeepAliveSeconds = 15;
// Longer timeouts are the same as none in practice; the cap keeps the clock arithmetic in range.
constexpr int64_t kLongestTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

using KeepIdle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
using KeepInterval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;

// Nagle off, keep-alive on with a 15 s idle time and probe interval; failures are ignored.
template <typename Socket>
void setTuning(Socket& socket) {
  asio::error_code ignored;
  socket.set_option(Tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(KeepIdle(kKeepAliveSeconds), ignored);
  socket.set_option(KeepInterval(kKeepAliveSeconds), ignored);
}

bool validPort(int64_t port) { return port >= 0 && port <= 65535; }

std::string reason(const asio::error_code& error) {
  if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again) {
    return "no such host";
  }
  return toLowerAscii(error.message());
}

// A port outside 0-65535, or a host holding a NUL byte (the resolver would see only the text before it), is
// refused before any resolver sees it.
MaybeError checkAddress(std::string_view op, std::string_view address, std::string_view host, int64_t port) {
  if (!validPort(port)) return Error{formatText("%s tcp %s: invalid port", {op, address})};
  if (MaybeError nul = checkNoNul("host name", host))
    return Error{formatText("%s tcp %s: %s", {op, address, nul->text})};
  return std::nullopt;
}

// Binds and listens on one endpoint; `dualStack` lets an IPv6 socket take IPv4 clients too.
MaybeError openAcceptor(Tcp::acceptor& acceptor, const Tcp::endpoint& endpoint, bool dualStack,
                        std::string_view address) {
  asio::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (error) return netError("listen", address, "socket", error);
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), error);
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  acceptor.bind(endpoint, error);
  if (error) return netError("listen", address, "bind", error);
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return netError("listen", address, "listen", error);
  setTuning(acceptor);
  return std::nullopt;
}

}  // namespace

Deadline shareOf(Deadline deadline, size_t left) {
  if (!deadline.at || left <= 1) return deadline;
  const auto remaining = *deadline.at - Clock::now();
  auto share = remaining / static_cast<int64_t>(left);
  if (share < kShortestShare) share = std::min<Clock::duration>(remaining, kShortestShare);
  return {Clock::now() + share};
}

Error netError(std::string_view op, std::string_view address, std::string_view step, const asio::error_code& e) {
  std::string text = formatText("%s tcp %s: ", {op, address});
  if (!step.empty()) text += std::string(step) + ": ";
  return Error{text + reason(e), e.category() == asio::system_category() ? e.value() : 0};
}

std::string addressText(std::string_view host, int64_t port) {
  const std::string portText = std::to_string(port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + portText;
  return std::string(host) + ":" + portText;
}

Deadline Deadline::afterSeconds(int64_t seconds) {
  if (seconds == 0) return {};
  if (seconds < 0) return {Clock::time_point::min()};
  return {Clock::now() + std::chrono::seconds(std::min(seconds, kLongestTimeoutSeconds))};
}

Error timeoutError(std::string_view op, std::string_view address) {
  return Error{formatText("%s tcp %s: i/o timeout", {op, address})};
}

Result<Tcp::acceptor> listenTcp(const asio::any_io_executor& executor, std::string_view host, int64_t port) {
  const std::string address = addressText(host, port);
  if (MaybeError refused = checkAddress("listen", address, host, port)) return *refused;
  const auto portNumber = static_cast<asio::ip::port_type>(port);
  Tcp::acceptor acceptor(executor);

  if (host.empty()) {
    const Tcp::endpoint everywhere6(asio::ip::address_v6::any(), portNumber);
    MaybeError error = openAcceptor(acceptor, everywhere6, true, address);
    if (!error) return acceptor;
    if (error->errnum != EAFNOSUPPORT) return *error;
    acceptor = Tcp::acceptor(executor);
    error = openAcceptor(acceptor, Tcp::endpoint(asio::ip::address_v4::any(), portNumber), false, address);
    if (error) return *error;
    return acceptor;
  }

  Tcp::resolver resolver(executor);
  asio::error_code resolveError;
  const auto results = resolver.resolve(host, std::to_string(port),
                                        Tcp::resolver::passive | Tcp::resolver::numeric_service, resolveError);
  if (resolveError) return netError("listen", address, "lookup " + std::string(host), resolveError);
  if (results.empty()) return netError("listen", address, "lookup " + std::string(host), asio::error::host_not_found);
  if (MaybeError error = openAcceptor(acceptor, results.begin()->endpoint(), false, address)) return *error;
  return acceptor;
}

void tuneSocket(Tcp::socket& socket) { setTuning(socket); }

namespace {

// basic_socket keeps its implementation protected, which a member pointer formed in a derived class may name.
struct SocketInternals : Tcp::socket {
  static auto& implementation(Tcp::socket& socket) { return (socket.*(&SocketInternals::impl_)).get_implementation(); }
};

}  // namespace

void markNonBlocking(Tcp::socket& socket) {
  SocketInternals::implementation(socket).state_ |=
      asio::detail::socket_ops::user_set_non_blocking | asio::detail::socket_ops::internal_non_blocking;
}

void markUnshared(Tcp::socket& socket) {
  SocketInternals::implementation(socket).state_ &=
      static_cast<asio::detail::socket_ops::state_type>(~asio::detail::socket_ops::possible_dup);
}

void tuneAccepted(Tcp::socket& socket) {
  asio::error_code ignored;
  if (!socket.non_blocking()) socket.non_blocking(true, ignored);
  markUnshared(socket);
#if !defined(__linux__)
  setTuning(socket);
#endif
}

bool ClientAcceptor::turnIsOver() const {
  return inARow_ >= kBatch || (inARow_ > 0 && Clock::now() - rowStarted_ >= kTurn);
}

asio::awaitable<std::tuple<asio::error_code, Tcp::socket>> ClientAcceptor::next() {
  const auto executor = acceptor_.get_executor();
  if (turnIsOver()) {
    inARow_ = 0;
    co_await asio::post(executor, asio::use_awaitable);
  }
#if defined(__linux__)
  asio::error_code error;
  if (!acceptor_.non_blocking()) acceptor_.non_blocking(true, error);
  while (!error) {
    const int descriptor = accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor >= 0) {
      Tcp::socket client(executor);
      client.assign(protocol_, descriptor, error);
      if (error) {
        close(descriptor);
        break;
      }
      markNonBlocking(client);
      if (inARow_++ == 0) rowStarted_ = Clock::now();
      co_return std::tuple{asio::error_code(), std::move(client)};
    }
    // A client that left before it was accepted is skipped, as Asio's accept skips it.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error.assign(errno, asio::system_category());
      break;
    }
    inARow_ = 0;
    std::tie(error) = co_await acceptor_.async_wait(Tcp::acceptor::wait_read, kAsTuple);
  }
  co_return std::tuple{error, Tcp::socket(executor)};
#else
  inARow_ = 0;
  co_return co_await acceptor_.async_accept(kAsTuple);
#endif
}

namespace {

// Cancels the waits of one socket once a deadline passes, until it is destroyed: a deadline for a step
// that waits once, lighter than racing the step against a timer. The timer's handler may outlive it, so the
// two share a small state that the destructor disarms.
class SocketCutoff {
 public:
  SocketCutoff(Tcp::socket& socket, Deadline deadline) {
    if (!deadline.at) return;
    state_ = std::make_shared<State>(State{&socket, false});
    timer_.emplace(socket.get_executor(), *deadline.at);
    timer_->async_wait([state = state_](const asio::error_code& error) {
      if (error || !state->socket) return;
      state->cut = true;
      asio::error_code ignored;
      state->socket->cancel(ignored);
    });
  }
  SocketCutoff(const SocketCutoff&) = delete;
  SocketCutoff& operator=(const SocketCutoff&) = delete;
  ~SocketCutoff() {
    if (!state_) return;
    state_->socket = nullptr;
    timer_->cancel();
  }

  // Whether a wait that ended with `error` was cut off.
  bool cut(const asio::error_code& error) const {
    return state_ && state_->cut && error == asio::error::operation_aborted;
  }

 private:
  struct State {
    Tcp::socket* socket;
    bool cut;
  };
  std::shared_ptr<State> state_;
  std::optional<asio::steady_timer> timer_;
};

using Connected = std::tuple<asio::error_code, Tcp::socket>;

// A connected socket for `endpoint`, non-blocking from the start, or none once the deadline passes. On Linux
// it is made non-blocking by socket(2) itself, and the connect's result is read once the socket is writable,
// without Asio's poll(2) that first checks it is: a connecting TCP socket reports nothing before its connect
// ends.
asio::awaitable<std::optional<Connected>> connectTo(asio::any_io_executor executor, const Tcp::endpoint& endpoint,
                                                    Deadline deadline) {
  Tcp::socket socket(executor);
  asio::error_code error;
#if defined(__linux__)
  const int descriptor = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                  endpoint.protocol().protocol());
  if (descriptor < 0) co_return Connected{asio::error_code(errno, asio::system_category()), std::move(socket)};
  socket.assign(endpoint.protocol(), descriptor, error);
  if (error) {
    close(descriptor);
    co_return Connected{error, std::move(socket)};
  }
  markNonBlocking(socket);
  markUnshared(socket);
  const auto connect = [&] { return ::connect(descriptor, endpoint.data(), static_cast<socklen_t>(endpoint.size())); };
  if (connect() == 0) co_return Connected{error, std::move(socket)};
  if (errno != EINPROGRESS) co_return Connected{asio::error_code(errno, asio::system_category()), std::move(socket)};
  // Over loopback the kernel has mostly finished the connect (or refused it) by the time the call returns:
  // asking once more tells at once, without adding write readiness to the socket's events and waiting a
  // turn of the loop for it. Only a connect still under way answers EALREADY and is waited for.
  if (connect() == 0 || errno == EISCONN) co_return Connected{error, std::move(socket)};
  if (errno != EALREADY) co_return Connected{asio::error_code(errno, asio::system_category()), std::move(socket)};
  {
    const SocketCutoff cutoff(socket, deadline);
    std::tie(error) = co_await socket.async_wait(Tcp::socket::wait_write, kAsTuple);
    if (cutoff.cut(error)) co_return std::nullopt;
  }
  if (error) co_return Connected{error, std::move(socket)};
  int failure = 0;
  socklen_t length = sizeof failure;
  if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
  if (failure != 0) error.assign(failure, asio::system_category());
#else
  // Non-blocking before the connect, which then need not make it so.
  socket.open(endpoint.protocol(), error);
  if (!error) socket.non_blocking(true, error);
  if (!error) {
    const SocketCutoff cutoff(socket, deadline);
    std::tie(error) = co_await socket.async_connect(endpoint, kAsTuple);
    if (cutoff.cut(error)) co_return std::nullopt;
  }
#endif
  co_return Connected{error, std::move(socket)};
}

DialError failedDial(Error error, DialFailure reason) { return DialError{std::move(error), reason}; }

// A connect's error by what the system said.
DialError connectFailure(Error error) {
  const DialFailure reason = error.errnum == ECONNREFUSED ? DialFailure::refused
                             : error.errnum == ETIMEDOUT  ? DialFailure::timeout
                                                          : DialFailure::other;
  return failedDial(std::move(error), reason);
}

}  // namespace

asio::awaitable<DialResult> dialTcp(std::string_view host, int64_t port, Deadline deadline) {
  const std::string address = addressText(host, port);
  if (MaybeError refused = checkAddress("dial", address, host, port))
    co_return failedDial(*refused, DialFailure::other);
  if (deadline.passed()) co_return failedDial(timeoutError("dial", address), DialFailure::timeout);

  const auto executor = co_await asio::this_coro::executor;
  std::vector<Tcp::endpoint> endpoints;
  asio::error_code notNumeric;
  const asio::ip::address numeric = asio::ip::make_address(host, notNumeric);
  if (!notNumeric) {
    // An address needs no resolver (whose background thread every lookup would pass through).
    endpoints.emplace_back(numeric, static_cast<asio::ip::port_type>(port));
  } else {
    Tcp::resolver resolver(executor);
    auto resolved = co_await beforeDeadline(
        resolver.async_resolve(host, std::to_string(port), Tcp::resolver::numeric_service, kAsTuple), deadline);
    if (!resolved) co_return failedDial(timeoutError("dial", address), DialFailure::timeout);
    auto& [resolveError, results] = *resolved;
    if (resolveError)
      co_return failedDial(netError("dial", address, "lookup " + std::string(host), resolveError),
                           DialFailure::resolve);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty()) {
      co_return failedDial(netError("dial", address, "lookup " + std::string(host), asio::error::host_not_found),
                           DialFailure::resolve);
    }
  }

  co_return co_await dialEndpoints(endpoints, address, deadline);
}

asio::awaitable<DialResult> dialEndpoints(const std::vector<Tcp::endpoint>& endpoints, std::string_view address,
                                          Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<DialError> firstError;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const Tcp::endpoint& endpoint = endpoints[i];
    const std::string tried = addressText(endpoint.address().to_string(), endpoint.port());
    if (deadline.passed())
      co_return firstError ? *firstError : failedDial(timeoutError("dial", tried), DialFailure::timeout);
    auto connected = co_await connectTo(executor, endpoint, shareOf(deadline, endpoints.size() - i));
    if (!connected) {
      if (!firstError) firstError = failedDial(timeoutError("dial", tried), DialFailure::timeout);
      continue;
    }
    auto& [connectError, socket] = *connected;
    if (!connectError) {
      tuneSocket(socket);
      co_return std::move(socket);
    }
    if (!firstError) firstError = connectFailure(netError("dial", tried, "connect", connectError));
  }
  if (firstError) co_return *firstError;
  co_return failedDial(netError("dial", address, "", asio::error::host_not_found), DialFailure::other);
}

std::optional<Tcp::endpoint> peerOf(const Tcp::socket& socket) {
  asio::error_code error;
  Tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return std::nullopt;
  return peer;
}

}  // namespace ferrygate
