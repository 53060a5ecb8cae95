#include "tunnel/tls_client.h"

namespace ferrygate {

// Placeholders until the TLS backend connection lands: every TLS dial fails.
class ClientTls {};

std::shared_ptr<ClientTls> prepareClientTls(std::shared_ptr<const Tunnel>) { return std::make_shared<ClientTls>(); }

asio::awaitable<Result<TlsStream>> dialTls(ClientTls&, std::string_view, int64_t, Deadline) {
  co_return Error{"TLS not supported yet"};
}

}  // namespace ferrygate
