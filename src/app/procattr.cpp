#include "app/procattr.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace ferrygate {

namespace {

// What the child tells the parent through the close-on-exec pipe when it fails before the exec.
struct ChildFailure {
  int stage;
  int errnum;
};

constexpr const char* kStages[] = {"initgroups", "setgid", "setuid", "exec"};

}  // namespace

ProcAttr buildProcAttr(const UserIds& ids, const std::string& userName) {
  // Only a privileged first process may replace the groups; a daemon of the caller's own keeps them.
  return {ids, userName, ::geteuid() == 0 && ids.uid != ::getuid()};
}

MaybeError StartProcess(const std::string& program, const std::vector<std::string>& args, const ProcAttr& attr) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return SystemError("pipe", "", errno);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return SystemError("fork/exec", program, e);
  }
  if (pid == 0) {
    ::close(report[0]);
    int stage = 0;
    bool ok = !attr.setGroups || ::initgroups(attr.userName.c_str(), attr.ids.gid) == 0;
    if (ok) stage = 1, ok = ::setgid(attr.ids.gid) == 0;
    if (ok) stage = 2, ok = ::setuid(attr.ids.uid) == 0;
    if (ok) stage = 3, ::execve(program.c_str(), argv.data(), environ);
    const ChildFailure failure{stage, errno};
    [[maybe_unused]] const ssize_t n = ::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    ::waitpid(pid, nullptr, 0);  // the child ended without running the program: collect it
    return SystemError(std::string("fork/exec ") + program + ": " + kStages[failure.stage], "", failure.errnum);
  }
  return std::nullopt;
}

}  // namespace ferrygate
