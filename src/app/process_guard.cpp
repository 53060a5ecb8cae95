// SPDX-License-Identifier: BSD-2-Clause
#include "app/process_guard.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__FreeBSD__)
#include <sys/procctl.h>
#endif

namespace ferrygate {

void openMissingStandardFiles() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is taken, and every lower one is open by now: this is `fd`.
    if (::open("/dev/null", O_RDWR) != fd) ::_exit(4);
  }
}

MaybeError protectProcessMemory() {
#if defined(__linux__)
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return systemError("prctl", "PR_SET_DUMPABLE", errno);
#elif defined(__FreeBSD__)
  int disable = PROC_TRACE_CTL_DISABLE;  // refuses ptrace and procfs reads of the memory
  if (::procctl(P_PID, ::getpid(), PROC_TRACE_CTL, &disable) != 0)
    return systemError("procctl", "PROC_TRACE_CTL", errno);
#endif
  const struct rlimit none { 0, 0 };
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return systemError("setrlimit", "RLIMIT_CORE", errno);
  return std::nullopt;
}

}  // namespace ferrygate
