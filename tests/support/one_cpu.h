// SPDX-License-Identifier: BSD-2-Clause
// tests/support/one_cpu.h — a scope in which the calling thread, and so every daemon it starts meanwhile,
// runs on one CPU: the daemon then runs one worker.
#pragma once
#include <sched.h>

namespace ferrygate::test {

// Pins the calling thread to the first CPU it may use; the thread gets back its CPUs at the end of the scope.
class OnOneCpu {
 public:
  OnOneCpu() {
    sched_getaffinity(0, sizeof allowed_, &allowed_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed_)) continue;
      CPU_SET(cpu, &one);
      break;
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OnOneCpu() { sched_setaffinity(0, sizeof allowed_, &allowed_); }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;

 private:
  cpu_set_t allowed_;
};

}  // namespace ferrygate::test
