// SPDX-License-Identifier: BSD-2-Clause
#include "net/pipe_pool.h"

#if defined(__linux__)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <vector>
#endif

namespace ferrygate {

#if defined(__linux__)

namespace {

// What one fill moves at most, and the pipe's size. Four times a copying relay's buffer: over 8 streams
// that took a fifth less CPU per GB than pipes of the buffer's size, themselves a tenth below copying
// (1 MiB: 265-278 ms/GB, 256 KiB: 313-345, copy: 374-376). A direction whose destination is full so holds
// up to 1 MiB of the kernel's pages, beside what the two sockets' buffers hold; an idle one holds none.
constexpr int kPipeSize = 1024 * 1024;
// Below this, where the user's pipe quota is spent, a splice moves less per call than a copy would.
constexpr int kSmallestPipe = 256 * 1024;

// Enough for the directions of one worker that move bytes at the same moment; more are closed when given
// back. Each costs two descriptors and, empty, no buffer pages.
constexpr size_t kKept = 8;

struct Pipe {
  int readEnd;
  int writeEnd;
  size_t size;
};

// The thread's kept pipes, closed with the thread.
struct PipePool {
  std::vector<Pipe> pipes;
  ~PipePool() {
    for (const Pipe& pipe : pipes) {
      ::close(pipe.readEnd);
      ::close(pipe.writeEnd);
    }
  }
};

PipePool& pool() {
  thread_local PipePool kept;
  return kept;
}

// An error code for the last failed system call, as Asio reports it.
asio::error_code lastError() { return {errno, asio::error::get_system_category()}; }

// Asio's own non-blocking mode sets the descriptor's, which splice obeys on the socket's side.
asio::error_code makeNonBlocking(Tcp::socket& socket) {
  asio::error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  return error;
}

// A splice into a socket whose peer has gone away raises SIGPIPE at the calling thread, as splice takes no
// MSG_NOSIGNAL. Blocked on every thread that splices, the signal waits there instead, and drainTo takes it
// back at once, so it never ends the process whatever its disposition.
void holdBackSigpipe() {
  thread_local const bool held = [] {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    return pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr) == 0;
  }();
  (void)held;
}

void takeBackSigpipe() {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  const timespec now{};
  while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
  }
}

}  // namespace

bool PooledPipe::take() {
  holdBackSigpipe();
  if (held()) return true;
  auto& kept = pool().pipes;
  if (!kept.empty()) {
    const Pipe pipe = kept.back();
    kept.pop_back();
    readEnd_ = pipe.readEnd, writeEnd_ = pipe.writeEnd, size_ = pipe.size;
    return true;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  int size = ::fcntl(ends[1], F_SETPIPE_SZ, kPipeSize);  // the size it has, rounded up to pages
  if (size < 0) size = ::fcntl(ends[1], F_SETPIPE_SZ, kSmallestPipe);
  if (size < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  readEnd_ = ends[0], writeEnd_ = ends[1], size_ = static_cast<size_t>(size);
  return true;
}

ReadResult PooledPipe::fillFrom(Tcp::socket& from) {
  ReadResult result;
  result.error = makeNonBlocking(from);
  if (result.error) return result;
  const ssize_t moved =
      ::splice(from.native_handle(), nullptr, writeEnd_, nullptr, size_ - buffered_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (moved > 0) {
    result.size = static_cast<size_t>(moved);
    buffered_ += result.size;
  } else if (moved == 0) {
    result.error = asio::error::eof;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    result.error = asio::error::would_block;
  } else {
    result.error = lastError();
  }
  return result;
}

WriteResult PooledPipe::drainTo(Tcp::socket& to) {
  WriteResult result;
  result.error = makeNonBlocking(to);
  while (!result.error && result.size < buffered_) {
    const ssize_t moved = ::splice(readEnd_, nullptr, to.native_handle(), nullptr, buffered_ - result.size,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (moved > 0) result.size += static_cast<size_t>(moved);
    else if (moved == 0 || errno == EAGAIN || errno == EWOULDBLOCK) result.error = asio::error::would_block;
    else if (errno != EINTR) result.error = lastError();
  }
  if (result.error == asio::error::broken_pipe) takeBackSigpipe();
  buffered_ -= result.size;
  return result;
}

void PooledPipe::release() {
  if (!held()) return;
  auto& kept = pool().pipes;
  if (buffered_ == 0 && kept.size() < kKept) {
    kept.push_back({readEnd_, writeEnd_, size_});
  } else {
    ::close(readEnd_);
    ::close(writeEnd_);
  }
  readEnd_ = writeEnd_ = -1;
  buffered_ = 0;
}

#else

bool PooledPipe::take() { return false; }
ReadResult PooledPipe::fillFrom(Tcp::socket&) { return {asio::error::operation_not_supported, 0}; }
WriteResult PooledPipe::drainTo(Tcp::socket&) { return {asio::error::operation_not_supported, 0}; }
void PooledPipe::release() {}

#endif

}  // namespace ferrygate
