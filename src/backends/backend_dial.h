// SPDX-License-Identifier: BSD-2-Clause
// backends/backend_dial.h — one client's dial over a connect side's backends: each in the set's order
// until one answers, all within the one deadline of the connect side's timeout.
#pragma once
#include <optional>

#include "backends/backend_set.h"
#include "net/net.h"

namespace ferrygate {

template <typename Stream>
struct BackendDialled {
  Result<Stream, DialError> stream;
  RelayOnBackend relay;              // held by the connection while its relay lasts
  const Backend* backend = nullptr;  // the one that answered
};

// `dial(host, port, deadline)` dials one backend; the first error is reported when none answers.
template <typename Stream, typename Dial>
asio::awaitable<BackendDialled<Stream>> dialBackends(const BackendSet& set, Deadline deadline, Dial dial) {
  const std::vector<const Backend*> order = set.order();
  std::optional<DialError> first;
  for (size_t i = 0; i < order.size(); ++i) {
    const Backend& backend = *order[i];
    Result<Stream, DialError> stream = co_await dial(backend.host, backend.port, shareOf(deadline, order.size() - i));
    if (stream) {
      set.dialled(backend);
      co_return BackendDialled<Stream>{std::move(stream), RelayOnBackend(backend.health), &backend};
    }
    set.failed(backend, stream.error().reason);
    if (!first) first = stream.error();
    if (deadline.passed()) break;
  }
  co_return BackendDialled<Stream>{Result<Stream, DialError>(std::move(*first)), {}, nullptr};
}

}  // namespace ferrygate
