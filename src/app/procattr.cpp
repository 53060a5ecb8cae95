// SPDX-License-Identifier: BSD-2-Clause
#include "app/procattr.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

#include "app/bind_capability.h"
#include "base/process.h"

namespace ferrygate {

ProcAttr buildProcAttr(const UserIds& ids, const std::string& userName) {
  // Only a privileged first process may replace the groups; a daemon of the caller's own keeps them.
  const bool root = ::geteuid() == 0;
  return {ids, userName, root && ids.uid != ::getuid(), root && ids.uid != 0 && holdsBindCapability()};
}

MaybeError spawnDaemon(const std::string& program, const std::vector<std::string>& args, const ProcAttr& attr) {
  ProcessSpec launch{.path = program, .argv = args};
  // initgroups reads the group database and allocates, which a forked child may do only because the first
  // process still runs on its main thread alone: no other thread can hold a lock the child would need.
  launch.inChild = [&attr] {
    if (attr.setGroups && ::initgroups(attr.userName.c_str(), attr.ids.gid) != 0) return errno;
    if (::setgid(attr.ids.gid) != 0) return errno;
    if (attr.passBindCapability) keepCapabilitiesAcrossIdChange();
    if (::setuid(attr.ids.uid) != 0) return errno;
    if (attr.passBindCapability) passOnBindCapability();
    return 0;
  };
  const Result<pid_t> pid = startProcess(launch);
  return pid ? std::nullopt : pid.err();
}

}  // namespace ferrygate
