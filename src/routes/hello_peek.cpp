// SPDX-License-Identifier: BSD-2-Clause
#include "routes/hello_peek.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace ferrygate {

namespace {

RouteRefusal refusalOf(HelloFault fault) {
  switch (fault) {
    case HelloFault::notTls: return RouteRefusal::notTls;
    case HelloFault::noSni: return RouteRefusal::noSni;
    case HelloFault::badSni: return RouteRefusal::badSni;
    case HelloFault::tooLarge: return RouteRefusal::tooLarge;
    case HelloFault::none:
    case HelloFault::malformed: break;
  }
  return RouteRefusal::malformed;
}

// Whether the client has ended its side, which a peek does not show while its bytes wait unread. Where
// the system cannot tell, the hello's deadline ends the wait instead.
bool clientEnded(int socket) {
#ifdef POLLRDHUP
  pollfd polled{socket, POLLRDHUP, 0};
  return ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
  (void)socket;
  return false;
#endif
}

// Wakes a wait for readability only once `bytes` are there (or the client's end): Asio re-arms the socket
// for every wait, so bytes already seen would end each wait at once and the reader would spin.
void wakeAt(int socket, int bytes) { ::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes); }

// Peeks at everything that has come so far, each time from the first byte, and waits for more while the
// hello is not whole. A client refused or out of time is closed, so only a whole hello puts the wake-up
// mark back for the relay (which reads whatever comes), and only when a wait raised it.
asio::awaitable<PeekedHello> peekUntilWhole(Tcp::socket& socket) {
  std::vector<char> seen(kClientHelloLimit);
  ssize_t before = -1;
  bool raised = false;
  for (;;) {
    const ssize_t peeked = recv(socket.native_handle(), seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
    const bool failed = peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    if (peeked == 0 || failed || (peeked > 0 && peeked == before && clientEnded(socket.native_handle())))
      co_return PeekedHello{std::nullopt, RouteRefusal::truncated};
    before = peeked;
    if (peeked > 0) {
      HelloResult parsed = parseClientHello(std::string_view(seen.data(), static_cast<size_t>(peeked)));
      if (parsed.status == HelloParse::complete) {
        if (raised) wakeAt(socket.native_handle(), 1);
        co_return PeekedHello{std::move(parsed.hello), RouteRefusal::malformed};
      }
      if (parsed.status == HelloParse::invalid) co_return PeekedHello{std::nullopt, refusalOf(parsed.fault)};
    }
    if (peeked > 0) {  // before the first byte, the default mark of one byte is the one wanted
      wakeAt(socket.native_handle(), static_cast<int>(peeked) + 1);
      raised = true;
    }
    auto [error] = co_await socket.async_wait(Tcp::socket::wait_read, kAsTuple);
    if (error) co_return PeekedHello{std::nullopt, RouteRefusal::truncated};
  }
}

}  // namespace

asio::awaitable<PeekedHello> peekClientHello(Tcp::socket& socket, Deadline deadline) {
  std::optional<PeekedHello> peeked = co_await beforeDeadline(peekUntilWhole(socket), deadline);
  if (!peeked) co_return PeekedHello{std::nullopt, RouteRefusal::timeout};
  co_return std::move(*peeked);
}

}  // namespace ferrygate
