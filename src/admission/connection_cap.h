// SPDX-License-Identifier: BSD-2-Clause
// admission/connection_cap.h — "max-connections": at most so many relays of one tunnel at once. An acceptor
// at the cap sleeps on a timer (new clients wait in the kernel's backlog, nothing spins) until a relay ends.
// Any number of acceptors, on any threads, may share one cap. The cap counts its relays with or without a
// limit, so a reload that sets, raises or lowers the limit of a kept tunnel counts the relays open then.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "net/byte_stream.h"

namespace ferrygate {

class ConnectionCap;

// One relay's place under the cap, given back when it is destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<ConnectionCap> cap) : cap_(std::move(cap)) {}
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
  ~ConnectionSlot();

 private:
  std::shared_ptr<ConnectionCap> cap_;
};

class ConnectionCap : public std::enable_shared_from_this<ConnectionCap> {
 public:
  // 0: no limit.
  explicit ConnectionCap(int64_t limit) : limit_(limit) {}

  // A place for one more relay, once there is one; waits while the tunnel is at its limit.
  asio::awaitable<ConnectionSlot> admit();
  // A reload's new limit: the relays open now count against it, and a higher one admits at once.
  void setLimit(int64_t limit);
  int64_t open() const { return open_.load(); }

 private:
  friend class ConnectionSlot;
  // A place came free: wakes every waiting acceptor on its own thread, and each tries again.
  void release();
  void wakeAll();

  std::atomic<int64_t> limit_;
  std::atomic<int64_t> open_{0};
  std::mutex mutex_;  // over the waits, and over the count where a limit is checked
  std::vector<asio::steady_timer*> waiting_;
};

}  // namespace ferrygate
