// SPDX-License-Identifier: BSD-2-Clause
// net/worker_balance.h — how many clients each worker holds, and where a new one goes. Every worker accepts
// from the same listening sockets, and a worker that wakes first takes every client waiting, so a burst of
// long-lived streams can pile up on a few workers while others idle. A worker that accepts while it holds
// clearly more than the least loaded one hands the new client over to that one.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "net/workers.h"

namespace ferrygate {

// A client's place in its worker's count, given back when the client's connection ends.
class WorkerShare {
 public:
  WorkerShare() = default;
  WorkerShare(std::atomic<int64_t>* held, size_t worker) : held_(held), worker_(worker) {}
  WorkerShare(WorkerShare&& other) noexcept : held_(std::exchange(other.held_, nullptr)), worker_(other.worker_) {}
  WorkerShare& operator=(WorkerShare&& other) noexcept;
  WorkerShare(const WorkerShare&) = delete;
  WorkerShare& operator=(const WorkerShare&) = delete;
  ~WorkerShare() { leave(); }

  // The worker the client belongs on.
  size_t worker() const { return worker_; }

 private:
  void leave() {
    if (held_) held_->fetch_sub(1, std::memory_order_relaxed);
  }

  std::atomic<int64_t>* held_ = nullptr;
  size_t worker_ = 0;
};

class WorkerBalance {
 public:
  // Counts for the loops of `workers`, before they start. Until then every client stays where it was accepted.
  void setUp(Workers& workers);

  // The worker for a client accepted on worker `accepting`, counted there from now on: `accepting` itself,
  // unless it holds more than the least loaded worker, which then gets the client. While the least loaded
  // holds a few clients, one more is enough: a few long-lived streams each get a worker. Beyond that it takes
  // a quarter and kSwing more, as much as the counts of short connections swing with the accept batches: a
  // hand-over costs an event-loop registration on each side and often a wake-up of the other worker.
  WorkerShare place(size_t accepting);

  static constexpr int64_t kFew = 4;
  static constexpr int64_t kSwing = 8;

  asio::io_context& loop(size_t worker) { return *loops_[worker]; }

 private:
  // One cache line per worker's count: each worker writes its own often and reads the others' once per accept.
  struct alignas(64) Held {
    std::atomic<int64_t> clients{0};
  };

  std::vector<asio::io_context*> loops_;
  std::unique_ptr<Held[]> held_;
};

// The daemon's workers.
inline WorkerBalance workerBalance;

}  // namespace ferrygate
