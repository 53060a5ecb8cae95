// SPDX-License-Identifier: BSD-2-Clause
// base/console_queue.h — the bounded queue between the threads that report and the one thread that writes
// the console: a reporter never waits for the console, so a reader that stalls cannot hold up the tunnels.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace ferrygate {

class ConsoleQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes one whole message; may block for as long as the console does.
  using Write = std::function<void(std::string_view)>;
  // The message that tells how many messages were dropped.
  using DroppedLine = std::function<std::string(size_t)>;

  // Starts the writer thread, which runs for the rest of the process.
  ConsoleQueue(size_t capacity, Write write, DroppedLine droppedLine);
  ConsoleQueue(const ConsoleQueue&) = delete;
  ConsoleQueue& operator=(const ConsoleQueue&) = delete;

  // Queues `message` for the writer; when `capacity` messages wait already, drops it and counts it instead.
  // Once closed, drops it without counting.
  void push(std::string message);

  // Takes no more messages and waits until `deadline` for the ones queued before to be written, in order.
  // Returns the text telling of drops that no written line has told of yet (empty when there are none).
  std::string close(Clock::time_point deadline);

 private:
  struct Entry {
    std::string message;
    size_t droppedBefore;  // messages dropped between the one before and this one
  };

  void writeLoop();
  std::string droppedText(size_t dropped) const { return dropped == 0 ? std::string() : droppedLine_(dropped); }

  const size_t capacity_;
  const Write write_;
  const DroppedLine droppedLine_;

  std::mutex mutex_;
  std::condition_variable queued_;   // the writer waits for work
  std::condition_variable written_;  // close waits for the writer
  std::deque<Entry> entries_;
  size_t dropped_ = 0;     // dropped since the last queued message
  uint64_t accepted_ = 0;  // messages queued so far
  uint64_t finished_ = 0;  // of those, written (or given up on) by the writer
  bool closed_ = false;
};

}  // namespace ferrygate
