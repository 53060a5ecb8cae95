#include "tunnel/workers.h"

#include <algorithm>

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

void Workers::start() {
  for (auto& loop : loops_) threads_.emplace_back([&io = loop->io] { io.run(); });
}

size_t Workers::defaultCount() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace ferrygate
