// SPDX-License-Identifier: BSD-2-Clause
// tests/support/loop_client.h — a client coroutine on a test's own event loop, connected to the test's
// acceptor on the same loop, for tests that run both ends of a connection in one thread.
#pragma once
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <utility>

#include "net/byte_stream.h"

namespace ferrygate::test {

// Spawns `client(socket)` once a socket connected to `acceptor`; nothing runs when the connect fails.
template <typename Client>
void spawnConnectedClient(asio::io_context& io, asio::ip::tcp::acceptor& acceptor, Client client) {
  asio::co_spawn(
      io,
      [&io, &acceptor, client = std::move(client)]() mutable -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(io);
        auto [error] = co_await socket.async_connect(acceptor.local_endpoint(), kAsTuple);
        if (!error) co_await client(std::move(socket));
      },
      asio::detached);
}

}  // namespace ferrygate::test
