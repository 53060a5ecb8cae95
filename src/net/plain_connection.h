// SPDX-License-Identifier: BSD-2-Clause
// net/plain_connection.h — a TCP connection as the relay copies through it: reads of what is there,
// writes straight into the socket while it takes them, a half-close as the TCP end, a reset as the abort.
#pragma once
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "net/byte_stream.h"
#include "net/net.h"

namespace ferrygate {

class PlainConnection {
 public:
  explicit PlainConnection(Tcp::socket socket) : socket_(std::move(socket)) {}

  Tcp::socket& socket() { return socket_; }
  Tcp::socket::executor_type executor() { return socket_.get_executor(); }

  ReadResult tryRead(asio::mutable_buffer buffer) {
    ReadResult result;
    if (!socket_.non_blocking()) socket_.non_blocking(true, result.error);
    if (!result.error) result.size = socket_.read_some(buffer, result.error);
    return result;
  }
  // Asio re-arms the descriptor for every wait, so readiness that came before the wait is seen too.
  asio::awaitable<Waited> waitRead() { return socket_.async_wait(Tcp::socket::wait_read, kAsTuple); }
  template <typename Handler>
  void whenReadable(Handler&& woken) {
    socket_.async_wait(Tcp::socket::wait_read, std::forward<Handler>(woken));
  }
  WriteResult tryWrite(asio::const_buffer buffer);
  // Until the socket takes bytes again.
  asio::awaitable<Waited> waitWrite() { return socket_.async_wait(Tcp::socket::wait_write, kAsTuple); }
  // Straight into the socket while it takes the bytes; waits only when it is full.
  asio::awaitable<asio::error_code> writeAll(asio::const_buffer buffer);
  // The TCP end (shutdown of sending).
  asio::awaitable<asio::error_code> shutdownSend();
  // TCP has no goodbye of its own.
  asio::awaitable<void> farewell() { co_return; }
  void close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }
  // SO_LINGER 0: the close sends a reset, and bytes not yet sent are dropped.
  void abort() {
    asio::error_code ignored;
    if (socket_.is_open()) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

 private:
  Tcp::socket socket_;
};

static_assert(ByteStream<PlainConnection>);

// dialTcp, as a connection to relay through.
asio::awaitable<Result<PlainConnection, DialError>> dialPlain(std::string_view host, int64_t port, Deadline deadline);

}  // namespace ferrygate
