// tests/support/proc_stats.h — what a running process holds, read from /proc (resident memory, open
// descriptors), the descriptor limit that leaves it a chosen number of free descriptors, and abrupt ends
// of test connections.
#pragma once
#include <sys/resource.h>

#include <optional>

#include "support/net.h"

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

// Ends the connection with a reset instead of an orderly close (SO_LINGER with a zero time).
void resetConnection(Conn& conn);

// True when the tests run under a sanitizer (scripts/test-sanitizers sets FERRYGATE_SANITIZED): memory
// figures mean little there, and long loops are cut short.
bool sanitized();

}  // namespace ferrygate::test
