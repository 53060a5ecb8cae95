// SPDX-License-Identifier: BSD-2-Clause
// admission/idle_watch.h — "idle-timeout": a relay notes when it last moved bytes, and one periodic scan per
// worker thread stops the relays whose last move lies their limit back on the steady clock. Nothing is
// re-armed per read or write: the copy loop only reads the clock, and only under a limit.
#pragma once
#include <chrono>
#include <cstdint>

#include "net/byte_stream.h"

namespace ferrygate {

struct IdleScan;

class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // How often each worker looks at its watched relays: a relay is stopped between its limit and one tick
  // more after it last moved a byte, plus however late a busy worker runs that tick. The deadlines are
  // read off the clock, so late ticks never add up.
  static constexpr std::chrono::milliseconds kTick{250};
  using Stop = void (*)(void* relay);

  IdleWatch() = default;
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;
  ~IdleWatch();

  // Watches the relay from now on, on the calling thread (the relay's worker): once no byte moved for
  // `limit`, `stop(relay)` is called there to end the relay's pending reads and writes. A limit of 0 watches
  // nothing.
  void start(const Tcp::socket::executor_type& executor, std::chrono::seconds limit, Stop stop, void* relay);
  // Bytes moved in either direction.
  void moved() {
    if (scan_ != nullptr) lastMoved_ = Clock::now();
  }
  // The relay was stopped for being idle: its reads and writes ended for that, not for a failure.
  bool expired() const { return expired_; }

 private:
  friend struct IdleScan;
  // One tick of the scan, at `now`.
  void check(Clock::time_point now);

  Clock::time_point lastMoved_;
  Clock::duration limit_{};
  IdleScan* scan_ = nullptr;  // the scan it joined, which it leaves wherever it is freed
  bool expired_ = false;
  Stop stop_ = nullptr;
  void* relay_ = nullptr;
  IdleWatch* prev_ = nullptr;
  IdleWatch* next_ = nullptr;
};

}  // namespace ferrygate
