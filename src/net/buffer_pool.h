// SPDX-License-Identifier: BSD-2-Clause
// net/buffer_pool.h — relay buffers on demand: a direction takes a buffer from its worker thread's pool
// when its source has bytes and gives it back once they are written, so an idle relay holds none.
#pragma once
#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace ferrygate {

template <size_t Size>
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { release(); }

  // The buffer, taken from the pool on first use.
  char* data() {
    if (!held_) held_ = take();
    return held_.get();
  }
  static constexpr size_t size() { return Size; }
  // Back to the pool; the next data() takes one again.
  void release() {
    if (held_) give(std::move(held_));
  }

 private:
  using Block = std::unique_ptr<char[]>;
  // Enough for the directions of one thread that copy at the same moment (2 MiB); more are freed when
  // given back.
  static constexpr size_t kKept = std::max<size_t>(2 * 1024 * 1024 / Size, 1);
  static std::vector<Block>& pool() {
    thread_local std::vector<Block> blocks;
    return blocks;
  }
  static Block take() {
    auto& blocks = pool();
    if (blocks.empty()) return Block(new char[Size]);
    Block block = std::move(blocks.back());
    blocks.pop_back();
    return block;
  }
  static void give(Block block) {
    auto& blocks = pool();
    if (blocks.size() < kKept) blocks.push_back(std::move(block));
  }

  Block held_;
};

}  // namespace ferrygate
