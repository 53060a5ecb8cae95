// tunnel/idle_watch.h — "idle-timeout": a relay counts the reads and writes that moved bytes, and one
// periodic scan per worker thread stops the relays whose count stood still for their limit. Nothing is
// re-armed per read or write: the copy loop only bumps a counter.
#pragma once
#include <chrono>
#include <cstdint>

#include "tunnel/byte_stream.h"

namespace ferrygate {

class IdleWatch {
 public:
  // How often each worker looks at its watched relays: a relay is stopped between its limit and one tick
  // more after it last moved a byte.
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
  void moved() { ++activity_; }
  // The relay was stopped for being idle: its reads and writes ended for that, not for a failure.
  bool expired() const { return expired_; }

 private:
  friend struct IdleScan;
  // One tick of the scan.
  void check();

  uint64_t activity_ = 1;  // ahead of seen_: the first tick counts as activity, so no relay ends early
  uint64_t seen_ = 0;
  int quietTicks_ = 0;
  int ticksAllowed_ = 0;
  bool watched_ = false;
  bool expired_ = false;
  Stop stop_ = nullptr;
  void* relay_ = nullptr;
  IdleWatch* prev_ = nullptr;
  IdleWatch* next_ = nullptr;
};

}  // namespace ferrygate
