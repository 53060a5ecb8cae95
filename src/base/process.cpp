// SPDX-License-Identifier: BSD-2-Clause
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/text.h"

extern char** environ;

namespace ferrygate {
namespace {

MaybeError checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return systemError("stat", path, errno);
  // A directory can pass the X_OK test below, where the bit means search permission, so it is
  // refused first. AT_EACCESS tests with the effective ids, not the real ones.
  if (S_ISDIR(st.st_mode)) return systemError("exec", path, EISDIR);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return systemError("exec", path, errno);
  return std::nullopt;
}

// Leaves -1 behind, so closing twice does nothing; ~Plumbing relies on this after start has closed
// some descriptors early.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptors a child's standard file is taken from, prepared in the parent: duplicates above 2 with
// close-on-exec, so no order of dup2 calls in the child can clobber another source.
struct Plumbing {
  std::array<int, 3> source{-1, -1, -1};  // what becomes 0, 1, 2 in the child (-1: inherit)
  std::array<int, 3> reader{-1, -1, -1};  // our end of a capture pipe
  int status[2] = {-1, -1};               // reports a failed exec back to the parent

  // Runs on each return of the function that owns the object, so a prepare that fails at the
  // second or third target leaks nothing from the earlier ones.
  ~Plumbing() {
    for (int& fd : source) closeFd(fd);
    for (int& fd : reader) closeFd(fd);
    closeFd(status[0]);
    closeFd(status[1]);
  }

  MaybeError prepare(int target, const Stdio& stdio) {
    switch (stdio.mode) {
      case Stdio::Inherit: return std::nullopt;
      case Stdio::Null:
        source[target] = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (source[target] < 0) return systemError("open", "/dev/null", errno);
        return std::nullopt;
      case Stdio::Descriptor:
        // The caller's descriptor stays open and remains the caller's to close; Plumbing owns only
        // the duplicate.
        source[target] = ::fcntl(stdio.fd, F_DUPFD_CLOEXEC, 3);
        if (source[target] < 0) return systemError("dup", formatText("descriptor %d", {stdio.fd}), errno);
        return std::nullopt;
      case Stdio::Capture: {
        if (target == 0) return Error{"standard input cannot be captured"};
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe", "", errno);
        reader[target] = fds[0];
        // The child writes through the dup2 copy of this end. The original closes at exec, so the
        // reader sees end of file once the copies on 1 or 2 are closed.
        source[target] = fds[1];
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
};

// Builds the null-terminated array that execve takes. The pointers lead into `texts`, which must
// outlive the array and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The child side of a start: only async-signal-safe calls until exec.
[[noreturn]] void execChild(const ProcessSpec& launch, Plumbing& p, char** argv, char** envp) {
  int err = 0;
  for (int target = 0; target < 3 && err == 0; ++target) {
    // The copy made by dup2 does not inherit close-on-exec, so it survives exec while its source
    // does not.
    if (p.source[target] >= 0 && ::dup2(p.source[target], target) < 0) err = errno;
  }
  if (err == 0 && launch.inChild) err = launch.inChild();
  if (err == 0) {
    ::execve(launch.path.c_str(), argv, envp);
    err = errno;
  }
  // Only a failed child gets here. It sends its errno to the parent, which is blocked in start,
  // and leaves by _exit, so that exit handlers and buffers copied from the parent do not run a
  // second time.
  while (::write(p.status[1], &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

Result<pid_t> start(const ProcessSpec& launch, Plumbing& p) {
  if (launch.argv.empty()) return Error{"exec " + launch.path + ": empty argument list"};
  const Stdio* stdio[3] = {&launch.in, &launch.out, &launch.err};
  for (int target = 0; target < 3; ++target) {
    if (MaybeError e = p.prepare(target, *stdio[target])) return *e;
  }
  if (::pipe2(p.status, O_CLOEXEC) != 0) return systemError("pipe", "", errno);

  // Both arrays are built before fork, because allocating memory in the child would not be
  // async-signal-safe.
  std::vector<std::string> argvTexts = launch.argv;
  std::vector<char*> argv = pointers(argvTexts);
  std::vector<std::string> envTexts = launch.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(envTexts);

  const pid_t pid = ::fork();
  if (pid < 0) return systemError("fork", "", errno);
  // An env that is set but empty gives the child an empty environment; only an unset one passes on
  // environ.
  if (pid == 0) execChild(launch, p, argv.data(), launch.env ? envp.data() : environ);

  // The parent must drop its copies of the write ends. An open status[1] would keep the read below
  // from ever reaching end of file, and an open source would do the same to drain.
  for (int& fd : p.source) closeFd(fd);
  closeFd(p.status[1]);
  int childErr = 0;
  ssize_t n;
  // Blocks until the child has reached exec or failed, which includes the time spent in inChild.
  while ((n = ::read(p.status[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    // exec failed: collect the child so that it leaves no zombie behind.
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return systemError("exec", launch.path, childErr);
  }
  return pid;
}

// Reads every capture pipe until the child closes it.
MaybeError drain(Plumbing& p, ProcessOutput& out) {
  std::string* sinks[3] = {nullptr, &out.out, &out.err};
  char buffer[4096];
  // Both pipes are polled together: reading one to its end first could hang while the child is
  // stuck writing to the other. The list is rebuilt each round, so a closed reader drops out, and
  // no readers left means the end.
  for (;;) {
    std::vector<pollfd> fds;
    for (int i = 1; i < 3; ++i) {
      if (p.reader[i] >= 0) fds.push_back({p.reader[i], POLLIN, 0});
    }
    if (fds.empty()) return std::nullopt;
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1) < 0) {
      if (errno == EINTR) continue;
      return systemError("poll", "", errno);
    }
    for (const pollfd& ready : fds) {
      // poll also reports POLLHUP, though it was not asked for. The read then returns what is left
      // and finally 0, which closes the reader.
      if (ready.revents == 0) continue;
      const int i = ready.fd == p.reader[1] ? 1 : 2;
      const ssize_t n = ::read(ready.fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closeFd(p.reader[i]);
      }
    }
  }
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  const std::string program(name);
  if (program.find('/') != std::string::npos) {
    if (MaybeError e = checkExecutable(program)) return *e;
    return program;
  }
  const Error notFound{"lookup " + program + ": executable file not found in PATH", ENOENT};
  if (program.empty()) return notFound;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return notFound;
  // A candidate that fails the check is passed over whatever the reason, so a file without execute
  // permission in an early directory does not end the search.
  for (std::string_view dir : split(path, ':')) {
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (!checkExecutable(candidate)) return candidate;
  }
  return notFound;
}

Result<pid_t> startProcess(const ProcessSpec& launch) {
  // Nobody could read such a pipe: `p` closes its reader ends when this function returns.
  if (launch.out.mode == Stdio::Capture || launch.err.mode == Stdio::Capture) {
    return Error{"exec " + launch.path + ": output can be captured only by runProcess"};
  }
  Plumbing p;
  return start(launch, p);
}

Result<ExitStatus> waitProcess(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return systemError("wait", formatText("process %d", {static_cast<long>(pid)}), errno);
  }
  ExitStatus s;
  // Signal 9 gives signal 9 and code 0, so a code of 0 alone does not mean success; exitError
  // looks at the signal first for this reason.
  if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  } else {
    s.code = WEXITSTATUS(status);
  }
  return s;
}

Result<ProcessOutput> runProcess(const ProcessSpec& launch) {
  Plumbing p;
  const Result<pid_t> pid = start(launch, p);
  if (!pid) return pid.error();
  ProcessOutput output;
  const MaybeError drained = drain(p, output);
  // The child is waited for even after a failed drain, so that it does not stay a zombie. The
  // drain error is then the one reported.
  const Result<ExitStatus> status = waitProcess(pid.value());
  if (drained) return *drained;
  if (!status) return status.error();
  output.status = status.value();
  return output;
}

Error exitError(std::string_view program, const ExitStatus& status) {
  if (status.signal != 0) return Error{formatText("%s: killed by signal %d", {program, status.signal})};
  return Error{formatText("%s: exit status %d", {program, status.code})};
}

}  // namespace ferrygate
