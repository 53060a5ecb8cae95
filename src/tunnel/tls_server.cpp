#include "tunnel/tls_server.h"

namespace ferrygate {

// Placeholders until the TLS listener lands: no tunnel with certificates opens its listener.
class ServerTls {
 public:
  asio::ssl::context context{asio::ssl::context::tls_server};
};

Result<std::shared_ptr<ServerTls>> buildServerTls(std::shared_ptr<const Tunnel>) {
  return Error{"TLS not supported yet"};
}

TlsStream makeServerStream(ServerTls& tls, Tcp::socket socket) { return TlsStream(std::move(socket), tls.context); }

asio::awaitable<asio::error_code> serverHandshake(TlsStream& stream) {
  auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
  co_return error;
}

}  // namespace ferrygate
