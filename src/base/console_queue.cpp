// SPDX-License-Identifier: BSD-2-Clause
#include "base/console_queue.h"

#include <thread>
#include <utility>

namespace ferrygate {

ConsoleQueue::ConsoleQueue(size_t capacity, Write write, DroppedLine droppedLine)
    : capacity_(capacity), write_(std::move(write)), droppedLine_(std::move(droppedLine)) {
  // Detached: the process ends with _exit, never by joining, and the writer may be stuck in a write.
  std::thread([this] { writeLoop(); }).detach();
}

void ConsoleQueue::push(std::string message) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_) return;
    if (entries_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    entries_.push_back({std::move(message), std::exchange(dropped_, 0)});
    ++accepted_;
  }
  queued_.notify_one();
}

std::string ConsoleQueue::close(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  const uint64_t target = accepted_;
  written_.wait_until(lock, deadline, [&] { return finished_ >= target; });
  return droppedText(std::exchange(dropped_, 0));
}

void ConsoleQueue::writeLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [&] { return !entries_.empty() || dropped_ > 0; });
    // Drops after the last queued message are told as soon as the queue has run dry.
    if (entries_.empty()) {
      const std::string line = droppedText(std::exchange(dropped_, 0));
      lock.unlock();
      write_(line);
      lock.lock();
      continue;
    }
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    lock.unlock();
    if (entry.droppedBefore > 0) write_(droppedText(entry.droppedBefore));
    write_(entry.message);
    lock.lock();
    ++finished_;
    written_.notify_all();
  }
}

}  // namespace ferrygate
