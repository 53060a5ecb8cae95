// SPDX-License-Identifier: BSD-2-Clause
// tests/support/proc_stats.h — what a running process holds, read from /proc (resident memory, open
// descriptors), and the descriptor limit that leaves it a chosen number of free descriptors.
#pragma once
#include <sys/resource.h>

#include <functional>
#include <optional>
#include <vector>

namespace ferrygate::test {

// Resident memory in KiB (VmRSS of /proc/<pid>/status); none without /proc.
std::optional<long> residentKiB(int pid);
// Open descriptors (entries of /proc/<pid>/fd); none without /proc.
std::optional<int> openDescriptors(int pid);
// Open sockets among them (listeners and connections); none without /proc.
std::optional<int> openSockets(int pid);
// Open pipe ends among them; none without /proc.
std::optional<int> openPipes(int pid);
// Open descriptors that are no pipe ends: what connections and files hold, without the pipes a plain relay
// moves bytes through, which each worker keeps a few of between relays (net/pipe_pool.h).
std::optional<int> openDescriptorsButPipes(int pid);
// The descriptor limit under which the process can open exactly `room` more descriptors (new ones take the
// lowest free numbers, so the limit counts numbers, not open descriptors); 0 where there is no /proc.
rlim_t limitLeaving(int pid, int room);

// How resident memory moved while a round of work ran again and again (residentSettles).
struct ResidentTrend {
  bool settled = false;
  std::vector<long> growthKiB;  // each round's growth, in the order they ran
};

// Runs `round` (false: it failed, stop) up to `rounds` times, each after the process has settled, until one
// round leaves resident memory less than `boundKiB` above where that round began. A leak grows in every
// round; an allocator that takes another heap or arena once, when a busy machine spreads the work over
// more threads, grows in one round and not in the next. So one difference against a tight bound would fail
// on a loaded machine, and this does not, while a leak of boundKiB per round still fails every time.
ResidentTrend residentSettles(int pid, long boundKiB, int rounds, const std::function<bool()>& round,
                              const std::function<bool()>& settle);

// True when the tests run under a sanitizer (scripts/test-sanitizers sets FERRYGATE_SANITIZED): memory
// figures mean little there, and long loops are cut short.
bool sanitized();

}  // namespace ferrygate::test
