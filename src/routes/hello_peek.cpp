// SPDX-License-Identifier: BSD-2-Clause
#include "routes/hello_peek.h"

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

// Peeks at everything that has come so far, each time from the first byte, and waits for more while the
// hello is not whole; the socket's readiness is edge-triggered, so each wait is for bytes not yet seen.
asio::awaitable<PeekedHello> peekUntilWhole(Tcp::socket& socket) {
  std::vector<char> seen(kClientHelloLimit);
  for (;;) {
    const ssize_t peeked = recv(socket.native_handle(), seen.data(), seen.size(), MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) co_return PeekedHello{std::nullopt, RouteRefusal::truncated};
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      co_return PeekedHello{std::nullopt, RouteRefusal::truncated};
    if (peeked > 0) {
      HelloResult parsed = parseClientHello(std::string_view(seen.data(), static_cast<size_t>(peeked)));
      if (parsed.status == HelloParse::complete)
        co_return PeekedHello{std::move(parsed.hello), RouteRefusal::malformed};
      if (parsed.status == HelloParse::invalid) co_return PeekedHello{std::nullopt, refusalOf(parsed.fault)};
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
