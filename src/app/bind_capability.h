// SPDX-License-Identifier: BSD-2-Clause
// app/bind_capability.h — the one privilege a daemon started by root under another user keeps: binding
// ports below 1024 (CAP_NET_BIND_SERVICE on Linux), so its listeners and those a reload adds can use them.
#pragma once

namespace ferrygate {

// Whether this process holds the capability to pass on (Linux only; elsewhere there is none to keep).
bool holdsBindCapability();

// The two steps in the new process, both async-signal-safe. Before the user id change: keep the permitted
// capabilities across it. After it: narrow them to the bind capability alone and make that one ambient, so
// the program started next holds it as a user other than root. Where the kernel refuses a step, the exec
// drops every capability and the daemon runs as it did without them.
void keepCapabilitiesAcrossIdChange();
void passOnBindCapability();

}  // namespace ferrygate
