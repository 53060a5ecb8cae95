// SPDX-License-Identifier: BSD-2-Clause
// bench/loadgen/common_rated.h — the timed run shared by the rate measurements: forked processes of worker
// threads counting into shared slots, sampled by the parent after a warm-up.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace fgload {

void sleepSeconds(double seconds);

template <typename Worker>
Rated runRated(size_t procs, size_t threads, double warmup, double seconds, Worker worker) {
  SharedCounters counters(procs * threads);
  std::vector<pid_t> children;
  for (size_t p = 0; p < procs; ++p) {
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      std::vector<std::thread> pool;
      for (size_t t = 0; t < threads; ++t) pool.emplace_back([&, slot = p * threads + t] { worker(slot, counters); });
      for (auto& thread : pool) thread.join();
      _exit(0);
    }
    children.push_back(pid);
  }
  sleepSeconds(warmup);
  const uint64_t first = counters.sum();
  const int64_t start = nowNs();
  sleepSeconds(seconds);
  const uint64_t last = counters.sum();
  const int64_t end = nowNs();
  counters.stop() = 1;
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  return {static_cast<double>(last - first) * 1e9 / static_cast<double>(end - start), counters.sum()};
}

}  // namespace fgload
