// SPDX-License-Identifier: BSD-2-Clause
// net/workers.h — the worker threads of the daemon: each runs its own event loop, and everything of one
// connection stays on one of them, so workers share nothing and need no locks.
#pragma once
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/current_worker.h"

namespace ferrygate {

class Workers {
 public:
  // `count` event loops (at least one); nothing runs until start(). Throws std::system_error when the system
  // refuses an event loop.
  explicit Workers(size_t count);
  // The same, with a refused event loop as the error: no descriptor left for it, or, in an io_uring build
  // (FERRYGATE_IO_URING), a seccomp profile that forbids io_uring, where Asio has nothing to fall back to.
  static Result<std::unique_ptr<Workers>> make(size_t count);
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  size_t size() const { return loops_.size(); }
  // Event loop `index`, taken modulo the number of loops.
  asio::io_context& at(size_t index) { return loops_[index % loops_.size()]->io; }
  // Starts one thread per loop. The threads run for the rest of the process.
  void start();

  // One worker per core this process may use.
  static size_t defaultCount();

 private:
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> keepRunning{io.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace ferrygate
