// SPDX-License-Identifier: BSD-2-Clause
// tests/preload/refuse_event_loops.cpp — preloaded into the daemon, refuses every event loop it asks for
// (epoll instances, io_uring rings) as a seccomp profile would: EPERM.
#include <cerrno>

struct io_uring;

extern "C" {

int epoll_create(int) {
  errno = EPERM;
  return -1;
}

int epoll_create1(int) {
  errno = EPERM;
  return -1;
}

// liburing's form: the negated errno.
int io_uring_queue_init(unsigned, io_uring*, unsigned) { return -EPERM; }
}
