// SPDX-License-Identifier: BSD-2-Clause
// routes/hello_peek.h — a pass-through listener's look at its client's ClientHello: the bytes are peeked,
// never taken, so the relay later passes on every byte from the first one.
#pragma once
#include <optional>

#include "hooks/connection_hooks.h"
#include "net/net.h"
#include "routes/client_hello.h"

namespace ferrygate {

// The hello, or why there is none to route by.
struct PeekedHello {
  std::optional<ClientHello> hello;
  RouteRefusal refusal = RouteRefusal::malformed;  // when there is no hello
};

// Waits until the client's first bytes hold a whole hello (up to kClientHelloLimit bytes), it sent
// something else, it ended, or `deadline` passed.
asio::awaitable<PeekedHello> peekClientHello(Tcp::socket& socket, Deadline deadline);

}  // namespace ferrygate
