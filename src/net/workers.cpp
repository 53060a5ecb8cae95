// SPDX-License-Identifier: BSD-2-Clause
#include "net/workers.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <system_error>

#include <asio/ip/tcp.hpp>

namespace ferrygate {

Workers::Workers(size_t count) {
  for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) {
    loops_.push_back(std::make_unique<Loop>());
    // A socket service brings the loop's reactor (and its descriptors) into being now: made lazily, by the
    // first client handed to the loop, it would fail inside that accept once descriptors run out.
    asio::ip::tcp::socket unused(loops_.back()->io);
  }
}

Result<std::unique_ptr<Workers>> Workers::make(size_t count) {
  try {
    return std::make_unique<Workers>(count);
  } catch (const std::system_error& refused) {
    return systemError("create event loop", "", refused.code().value());
  }
}

void Workers::start() {
  for (size_t i = 0; i < loops_.size(); ++i) {
    threads_.emplace_back([&io = loops_[i]->io, i] {
      currentWorker = i;
      io.run();
    });
  }
}

// The cores this process may run on (taskset, cpusets), not all the machine has: more loops than those
// cores only adds switching between them.
size_t Workers::defaultCount() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<size_t>(CPU_COUNT(&allowed));
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace ferrygate
