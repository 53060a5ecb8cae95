// SPDX-License-Identifier: BSD-2-Clause
// net/listeners.h — one tunnel's listening socket shared by every worker: each worker waits on its own
// descriptor of the one socket, so clients are accepted on whichever worker is free (net/worker_balance.h
// spreads them further), while the address is bound once and a second tunnel on it still fails to bind.
#pragma once
#include <vector>

#include "net/byte_stream.h"
#include "net/workers.h"

namespace ferrygate {

// One acceptor per worker, on that worker's loop, all for the socket of `listener`: the first is `listener`
// itself, the others hold duplicates of its descriptor. A duplicate that cannot be made leaves its worker out.
std::vector<Tcp::acceptor> acceptorPerWorker(Tcp::acceptor listener, Workers& workers);

}  // namespace ferrygate
