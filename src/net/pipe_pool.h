// SPDX-License-Identifier: BSD-2-Clause
// net/pipe_pool.h — a kernel pipe to move a plain relay's bytes from one socket to another by splice(2),
// without copying them through the process: taken from its worker thread's pool when the source has bytes
// and given back once they are all written, so an idle relay holds none. Linux only; elsewhere no pipe is
// ever had, and the relay copies.
#pragma once
#include <cstddef>

#include "net/byte_stream.h"

namespace ferrygate {

class PooledPipe {
 public:
  PooledPipe() = default;
  PooledPipe(const PooledPipe&) = delete;
  PooledPipe& operator=(const PooledPipe&) = delete;
  ~PooledPipe() { release(); }

  // Takes a pipe from the pool, or opens one; false when none can be had (no splice here, or no descriptor
  // left), and the caller copies instead.
  bool take();
  bool held() const { return readEnd_ >= 0; }
  // Bytes in the pipe, not yet written on.
  size_t buffered() const { return buffered_; }

  // What the socket has, moved into the empty pipe without waiting, up to the pipe's size: as a read, the
  // bytes moved, eof at the socket's clean end, would_block when nothing is there.
  ReadResult fillFrom(Tcp::socket& from);
  // What the pipe holds, moved into the socket while it takes them: would_block when it took fewer than all.
  WriteResult drainTo(Tcp::socket& to);

  // Back to the pool once empty; a pipe still holding bytes (its relay failed or was stopped) is closed, so
  // they never reach another relay.
  void release();

 private:
  int readEnd_ = -1;
  int writeEnd_ = -1;
  size_t size_ = 0;  // what the pipe holds at most
  size_t buffered_ = 0;
};

}  // namespace ferrygate
