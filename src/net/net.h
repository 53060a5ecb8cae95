// SPDX-License-Identifier: BSD-2-Clause
// net/net.h — the TCP side of a tunnel: address text, listening, socket options of relayed connections,
// and dialling within one deadline over every address a host resolves to.
#pragma once
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/byte_stream.h"

namespace ferrygate {

using Clock = std::chrono::steady_clock;

// "host:port", or "[host]:port" when the host holds a colon (IPv6). The host is taken as it is.
std::string addressText(std::string_view host, int64_t port);

// The end of a dial's time limit. Built from a timeout in seconds: 0 sets no limit of ours, a negative
// value one that has already passed.
struct Deadline {
  std::optional<Clock::time_point> at;

  static Deadline afterSeconds(int64_t seconds);
  bool passed() const { return at && Clock::now() >= *at; }
};

// The least time one of several addresses (or backends) tried in turn may take of what is left, so that
// one that never answers leaves time for the next.
inline constexpr std::chrono::seconds kShortestShare{2};

// The time one of `left` addresses yet to try may take: an equal share of what is left of `deadline`, at
// least kShortestShare.
Deadline shareOf(Deadline deadline, size_t left);

// Opens a listening socket on `executor`: an empty host listens on every local address (one IPv6 socket that
// also takes IPv4, or IPv4 alone where the host has no IPv6); a host name is resolved and its first address
// used. The listener is tuned as tuneSocket tunes a connection. Errors read "listen tcp <address>: <reason>".
Result<Tcp::acceptor> listenTcp(const asio::any_io_executor& executor, std::string_view host, int64_t port);

// Nagle off, keep-alive on with a 15 s idle time and probe interval. Failures are ignored: the connection
// works without them.
void tuneSocket(Tcp::socket& socket);

// tuneSocket for a socket accepted by a listener of listenTcp: Linux hands the listener's options on to each
// socket it accepts, so there it costs no system call per client. Also makes it non-blocking, once: every use
// of the socket wants it so, and none sets it again.
void tuneAccepted(Tcp::socket& socket);

// Tells Asio that the socket's descriptor is non-blocking already (accept4 and socket(2) made it so), which
// it would otherwise set again, with a system call, before the first operation that needs it.
void markNonBlocking(Tcp::socket& socket);

// Tells Asio that no other descriptor shares this socket's open file (so for one accepted or handed over
// from another worker): Asio then closes it without first taking it out of its event loop's epoll set, a
// system call the kernel's close makes needless. Asio assumes a shared one for every socket it did not open.
void markUnshared(Tcp::socket& socket);

// Accepts the clients of one listening descriptor, each as Asio's async_accept gives it. Clients already
// queued are taken one after another, up to kBatch in a row, before the event loop gets its turn: their
// set-ups then run side by side, and the loop's next wait finds many sockets ready instead of one. A row
// also ends once kTurn has passed since its first client: the caller starts each client before asking for
// the next, and a TLS client whose backend answers at once gets its handshake's first flight, a few hundred
// microseconds of work, in that start; 32 of them in a row would hold every connection already on the worker
// for several milliseconds, and keep clients that another worker could have taken. On Linux, accept4 makes each socket
// non-blocking and close-on-exec in the same call, and the loop waits for the listening socket to be readable while
// none is queued.
class ClientAcceptor {
 public:
  static constexpr size_t kBatch = 32;
  static constexpr std::chrono::microseconds kTurn{500};

  ClientAcceptor(Tcp::acceptor& acceptor, Tcp protocol) : acceptor_(acceptor), protocol_(protocol) {}
  asio::awaitable<std::tuple<asio::error_code, Tcp::socket>> next();

 private:
  // Whether this row of clients has had its share of the loop: kBatch clients or kTurn.
  bool turnIsOver() const;

  Tcp::acceptor& acceptor_;
  Tcp protocol_;
  size_t inARow_ = 0;
  Clock::time_point rowStarted_;
};

// Why a backend dial failed, told where it failed: nothing (no listener) answered; the dial's time ran
// out (during a TLS backend's handshake too); the name did not resolve; the TLS handshake or the backend's
// certificate failed; anything else.
enum class DialFailure { refused, timeout, resolve, tls, other };

struct DialError : Error {
  DialFailure reason = DialFailure::other;
};
using DialResult = Result<Tcp::socket, DialError>;

// Connects to host:port, trying each resolved address in turn until one answers or the deadline passes.
// The socket is tuned. Errors read "dial tcp <address>: <reason>" (the first address's reason).
asio::awaitable<DialResult> dialTcp(std::string_view host, int64_t port, Deadline deadline);

// The connecting part of dialTcp, over the addresses `address` resolved to. Each address may take an equal
// share of the time left (at least 2 s, or what is left), so one that never answers leaves time for the
// next ones.
asio::awaitable<DialResult> dialEndpoints(const std::vector<Tcp::endpoint>& endpoints, std::string_view address,
                                          Deadline deadline);

// "<op> tcp <address>: <step>: <reason>" (the step left out when empty), with the errno when there is one.
Error netError(std::string_view op, std::string_view address, std::string_view step, const asio::error_code& error);

// The error every operation cut short by its deadline reports.
Error timeoutError(std::string_view op, std::string_view address);

// Runs `operation` unless the deadline passes first; then the operation is cancelled and the result is none.
template <typename T>
asio::awaitable<std::optional<T>> beforeDeadline(asio::awaitable<T> operation, Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (!deadline.at) {
    T result = co_await std::move(operation);
    co_return result;
  }
  if (deadline.passed()) co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, *deadline.at);
  auto first = co_await (std::move(operation) || timer.async_wait(kAsTuple));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// The peer's address of a connected socket, none when it is no longer known.
std::optional<Tcp::endpoint> peerOf(const Tcp::socket& socket);

}  // namespace ferrygate
