// SPDX-License-Identifier: BSD-2-Clause
#include "net/listeners.h"

#include <fcntl.h>
#include <unistd.h>

namespace ferrygate {

// Duplicates one listener's descriptor onto the other workers' loops; the listener itself is kept
// even when every duplication fails, so the result is never empty.
std::vector<Tcp::acceptor> acceptorPerWorker(Tcp::acceptor listener, Workers& workers) {
  std::vector<Tcp::acceptor> acceptors;
  asio::error_code error;
  const Tcp protocol = listener.local_endpoint(error).protocol();
  // Duplicates cannot be assigned without the protocol, so the listener goes back alone.
  if (error) {
    acceptors.push_back(std::move(listener));
    return acceptors;
  }
  // Read before the listener is moved from; the worker it already runs on is skipped below.
  const asio::execution_context& home = asio::query(listener.get_executor(), asio::execution::context);
  acceptors.push_back(std::move(listener));
  for (size_t i = 0; i < workers.size(); ++i) {
    if (&workers.at(i) == &home) continue;
    const int copy = fcntl(acceptors.front().native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) continue;
    Tcp::acceptor acceptor(workers.at(i));
    acceptor.assign(protocol, copy, error);
    if (error) {
      // A failed assign leaves the copy without an owner.
      close(copy);
      continue;
    }
    acceptors.push_back(std::move(acceptor));
  }
  return acceptors;
}

}  // namespace ferrygate
