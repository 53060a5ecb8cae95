/*
 * Sends relay bytes without suspending while the socket takes them, leaves the rest to asio's
 * asynchronous write, and wraps a dialled socket for the relay.
 */
#include "tunnel/plain_connection.h"

namespace ferrygate {

asio::awaitable<asio::error_code> PlainConnection::writeAll(asio::const_buffer buffer) {
  asio::error_code error;
  while (buffer.size() > 0) {
    if (!socket_.non_blocking()) socket_.non_blocking(true, error);
    if (!error) buffer += socket_.write_some(buffer, error);
    // A full socket is not a failure: `buffer` has moved past the bytes already sent, and
    // async_write below finishes the remainder.
    if (error == asio::error::would_block) break;
    if (error) co_return error;
  }
  if (buffer.size() == 0) co_return asio::error_code();
  auto [failed, written] = co_await asio::async_write(socket_, buffer, kAsTuple);
  (void)written;
  co_return failed;
}

asio::awaitable<asio::error_code> PlainConnection::shutdownSend() {
  asio::error_code error;
  socket_.shutdown(Tcp::socket::shutdown_send, error);
  co_return error;
}

asio::awaitable<Result<PlainConnection>> dialPlain(std::string_view host, int64_t port, Deadline deadline) {
  Result<Tcp::socket> socket = co_await dialTcp(host, port, deadline);
  if (!socket) co_return socket.error();
  co_return PlainConnection(std::move(socket.value()));
}

}  // namespace ferrygate
