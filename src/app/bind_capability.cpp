// SPDX-License-Identifier: BSD-2-Clause
#include "app/bind_capability.h"

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace ferrygate {

#if defined(__linux__)

namespace {

// The C library has no wrappers for capget and capset; version 3 takes two 32-bit words per set.
using CapData = __user_cap_data_struct[_LINUX_CAPABILITY_U32S_3];

__user_cap_header_struct capHeader() { return {_LINUX_CAPABILITY_VERSION_3, 0}; }

static_assert(CAP_NET_BIND_SERVICE < 32, "the bind capability lies in the first word");
constexpr unsigned kBindBit = 1u << CAP_NET_BIND_SERVICE;

}  // namespace

bool holdsBindCapability() {
  __user_cap_header_struct header = capHeader();
  CapData data{};
  return ::syscall(SYS_capget, &header, data) == 0 && (data[0].permitted & kBindBit) != 0;
}

void keepCapabilitiesAcrossIdChange() { ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0); }

void passOnBindCapability() {
  __user_cap_header_struct header = capHeader();
  CapData data{};
  // Inheritable too: the kernel raises an ambient capability only when it is both permitted and inheritable.
  data[0] = {.effective = kBindBit, .permitted = kBindBit, .inheritable = kBindBit};
  if (::syscall(SYS_capset, &header, data) != 0) return;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0);
}

#else

// FreeBSD grants low ports through mac_portacl(4), set up by the administrator, not per process.
bool holdsBindCapability() { return false; }
void keepCapabilitiesAcrossIdChange() {}
void passOnBindCapability() {}

#endif

}  // namespace ferrygate
