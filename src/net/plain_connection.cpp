// SPDX-License-Identifier: BSD-2-Clause
#include "net/plain_connection.h"

namespace ferrygate {

WriteResult PlainConnection::tryWrite(asio::const_buffer buffer) {
  WriteResult result;
  if (!socket_.non_blocking()) socket_.non_blocking(true, result.error);
  while (!result.error && result.size < buffer.size()) {
    result.size += socket_.write_some(buffer + result.size, result.error);
  }
  return result;
}

asio::awaitable<asio::error_code> PlainConnection::writeAll(asio::const_buffer buffer) {
  const WriteResult now = tryWrite(buffer);
  if (now.error != asio::error::would_block) co_return now.error;
  auto [failed, written] = co_await asio::async_write(socket_, buffer + now.size, kAsTuple);
  (void)written;
  co_return failed;
}

asio::awaitable<asio::error_code> PlainConnection::shutdownSend() {
  asio::error_code error;
  socket_.shutdown(Tcp::socket::shutdown_send, error);
  co_return error;
}

asio::awaitable<Result<PlainConnection, DialError>> dialPlain(std::string_view host, int64_t port, Deadline deadline) {
  DialResult socket = co_await dialTcp(host, port, deadline);
  if (!socket) co_return socket.error();
  co_return PlainConnection(std::move(socket.value()));
}

}  // namespace ferrygate
