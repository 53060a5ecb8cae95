// tests/support/proc_stats.h — what a running process holds, read from /proc (resident memory, open
// descriptors), and the descriptor limit that leaves it a chosen number of free descriptors.
#pragma once
#include <sys/resource.h>

#include <optional>

namespace ferrygate::test {

// Resident memory in KiB (VmRSS of /proc/<pid>/status); none without /proc.
std::optional<long> residentKiB(int pid);
// Open descriptors (entries of /proc/<pid>/fd); none without /proc.
std::optional<int> openDescriptors(int pid);
// Open sockets among them (listeners and connections); none without /proc.
std::optional<int> openSockets(int pid);
// The descriptor limit under which the process can open exactly `room` more descriptors (new ones take the
// lowest free numbers, so the limit counts numbers, not open descriptors); 0 where there is no /proc.
rlim_t limitLeaving(int pid, int room);

// True when the tests run under a sanitizer (scripts/test-sanitizers sets FERRYGATE_SANITIZED): memory
// figures mean little there, and long loops are cut short.
bool sanitized();

}  // namespace ferrygate::test
