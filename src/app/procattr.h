// SPDX-License-Identifier: BSD-2-Clause
// app/procattr.h — starts the daemon process under the daemon's ids, with this process's standard
// files, environment and working directory, in this process's group and session.
#pragma once
#include <string>
#include <vector>

#include "app/user_ids.h"
#include "base/error.h"

namespace ferrygate {

// What the new process does before it runs the program: supplementary groups (only when this process may
// and the target is another user), then the group id, then the user id; a root process starting a daemon
// under another user passes on the capability to bind ports below 1024 and no other.
struct ProcAttr {
  UserIds ids;
  std::string userName;
  bool setGroups = false;
  bool passBindCapability = false;
};

ProcAttr buildProcAttr(const UserIds& ids, const std::string& userName);

// Starts `program` with `args` (args[0] is the program's own name) and does not wait for it. A failure
// in the new process before the program runs (setting ids, exec) comes back as the error.
MaybeError spawnDaemon(const std::string& program, const std::vector<std::string>& args, const ProcAttr& attr);

}  // namespace ferrygate
