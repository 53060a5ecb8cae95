// SPDX-License-Identifier: BSD-2-Clause
// engine/relay_roster.h — the relays running on each worker, so that the end of the process can cut every
// one of them as a failure: each side is reset, and the connection is logged as ended by the drain. Without
// that, the process's exit would close their sockets with an ordinary TCP end, and a stream cut off midway
// would reach a plain peer as if it were complete.
#pragma once
#include <chrono>

#include "net/workers.h"

namespace ferrygate {

// A relay's place on its worker's roster, for as long as it exists; used on that worker's thread only.
class RosterPlace {
 public:
  using Cut = void (*)(void* relay);

  RosterPlace() = default;
  RosterPlace(const RosterPlace&) = delete;
  RosterPlace& operator=(const RosterPlace&) = delete;
  ~RosterPlace();

  // Puts the relay on the calling worker's roster: `cut(relay)` is called there when the process ends.
  void enrol(Cut cut, void* relay);

 private:
  friend void cutRelaysOfThisWorker();
  Cut cut_ = nullptr;
  void* relay_ = nullptr;
  RosterPlace** roster_ = nullptr;  // the list it joined, which it leaves wherever it is freed
  RosterPlace* prev_ = nullptr;
  RosterPlace* next_ = nullptr;
};

// Cuts every relay of the calling worker.
void cutRelaysOfThisWorker();

// Cuts every relay of every worker, each on its own worker, and returns once all are cut or `limit` has
// passed (a worker that does not get to it in time leaves its relays to the exit's ordinary close).
void cutEveryRelay(Workers& workers, std::chrono::milliseconds limit);

}  // namespace ferrygate
