#include "app/procattr.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"

namespace ferrygate {

ProcAttr buildProcAttr(const UserIds& ids, const std::string& userName) {
  // Only a privileged first process may replace the groups; a daemon of the caller's own keeps them.
  return {ids, userName, ::geteuid() == 0 && ids.uid != ::getuid()};
}

MaybeError spawnDaemon(const std::string& program, const std::vector<std::string>& args, const ProcAttr& attr) {
  ProcessSpec launch{.path = program, .argv = args};
  launch.inChild = [&attr] {
    if (attr.setGroups && ::initgroups(attr.userName.c_str(), attr.ids.gid) != 0) return errno;
    if (::setgid(attr.ids.gid) != 0) return errno;
    if (::setuid(attr.ids.uid) != 0) return errno;
    return 0;
  };
  const Result<pid_t> pid = startProcess(launch);
  return pid ? std::nullopt : pid.err();
}

}  // namespace ferrygate
