// SPDX-License-Identifier: BSD-2-Clause
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Starts programs in process groups of their own and gathers their output through pipes. spawn
// forks and wires up the descriptors, drain moves bytes from the pipes into strings, and
// decodeStatus turns the raw wait status into one number. runProgram and runInChild finish in
// collect, which reads to the end and reaps; Child keeps the pipes open and drains them whenever a
// test waits on it. A child is reaped once, and Child remembers that in status_. TempDir and the
// file helpers supply the files such programs work on.
extern char** environ;

namespace ferrygate::test {

namespace {

using Clock = std::chrono::steady_clock;

// A child killed by SIGKILL (9) gives 137, as a shell reports it; -1 stands for a status that is
// neither an exit nor a death by signal.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Starts the child with pipes for standard output and error (and input when text is given).
int spawn(const RunOptions& o, int& outFd, int& errFd, int& inFd) {
  int out[2], err[2], in[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of every program started later; a stray copy of a
  // write end would hold back the end of stream. The copies dup2 makes on 0, 1 and 2 don't carry
  // the flag, so they survive execve.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (o.stdinText && pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string program = o.program.empty() ? binaryPath() : o.program;
  std::vector<std::string> argv{o.argv0.empty() ? program : o.argv0};
  argv.insert(argv.end(), o.args.begin(), o.args.end());

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // A group of its own lets kill(-pid, ...) reach processes the child starts as well, without
    // touching the test's own group.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(o.stdinFd >= 0 ? o.stdinFd : o.stdinText ? in[0] : devnull, 0);
    if (o.closeStdin) close(0);
    dup2(out[1], 1);
    dup2(o.stderrFd >= 0 ? o.stderrFd : err[1], 2);
    for (const auto& [key, value] : o.env) {
      if (value) setenv(key.c_str(), value->c_str(), 1);
      else unsetenv(key.c_str());
    }
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
    // An ignored signal stays ignored across execve, and the test process may ignore SIGPIPE after
    // feeding an earlier child; the program should start with the default.
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execve(program.c_str(), cargv.data(), environ);
    // _exit skips the exit handlers and stream buffers copied from the test process, which would
    // otherwise run or be written twice.
    _exit(127);
  }
  // The parent must give up its write ends, or its reads would never see end of stream after the
  // child exits.
  close(out[1]);
  close(err[1]);
  outFd = out[0];
  errFd = err[0];
  if (o.stderrFd >= 0) {
    close(errFd);
    errFd = -1;
  }
  inFd = -1;
  if (o.stdinText) {
    close(in[0]);
    inFd = in[1];
  }
  return pid;
}

// Reads what is available on the two pipes until `done` says stop or the deadline passes.
template <typename Done>
void drain(int& outFd, int& errFd, std::string& out, std::string& err, Clock::time_point deadline, Done done) {
  while (!done() && (outFd >= 0 || errFd >= 0)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    // poll skips negative descriptors, so a pipe already closed and set to -1 needs no special
    // case. The 50 ms cap makes the loop look at `done` and the deadline regularly.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(std::min<long>(left, 50))) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? outFd : errFd;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fd);
        fd = -1;
      }
    }
  }
}

}  // namespace

std::string binaryPath() { return FERRYGATE_BINARY; }

namespace {

// Reads both pipes to their end, then reaps the child (killed once the deadline passes).
RunResult collect(pid_t pid, int outFd, int errFd, Clock::time_point deadline) {
  RunResult r;
  // With `done` always false, this ends when both pipes are closed or the deadline passes. The
  // child may close its output and run on, so its exit is awaited separately below, against the
  // same deadline.
  drain(outFd, errFd, r.out, r.err, deadline, [] { return false; });
  int raw = 0;
  while (waitpid(pid, &raw, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      r.timedOut = true;
      kill(-pid, SIGKILL);
      // The group exists once the child has run setpgid; the second kill also covers a child that
      // hasn't got that far.
      kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
      break;
    }
    usleep(2000);
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  r.status = decodeStatus(raw);
  return r;
}

}  // namespace

RunResult runProgram(const RunOptions& o) {
  int outFd, errFd, inFd;
  const pid_t pid = spawn(o, outFd, errFd, inFd);
  if (inFd >= 0) {
    // A child that exits without reading its input then makes write fail with an error, which ends
    // the loop, instead of killing the test process with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    const std::string& text = *o.stdinText;
    size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = write(inFd, text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(inFd);
  }
  return collect(pid, outFd, errFd, Clock::now() + o.timeout);
}

RunResult runInChild(const std::function<int()>& body, std::chrono::milliseconds timeout) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    try {
      // _exit keeps the forked copy from returning into the test runner; an exception escaping
      // `body` becomes status 125.
      _exit(body());
    } catch (...) {
      _exit(125);
    }
  }
  close(out[1]);
  close(err[1]);
  return collect(pid, out[0], err[0], Clock::now() + timeout);
}

Child::Child(const RunOptions& o) {
  int inFd;
  pid_ = spawn(o, outFd_, errFd_, inFd);
  if (inFd >= 0) {
    signal(SIGPIPE, SIG_IGN);
    if (write(inFd, o.stdinText->data(), o.stdinText->size()) < 0) { /* the child may not read */
    }
    close(inFd);
  }
}

Child::~Child() {
  // An empty status_ means the child isn't reaped yet, so its process id still belongs to it.
  // After reaping, the number could be given to another process and must not be signalled.
  if (!status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int raw;
    waitpid(pid_, &raw, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Child::pump(std::chrono::milliseconds limit) {
  drain(outFd_, errFd_, out_, err_, Clock::now() + limit, [] { return true; });
}

bool Child::running() {
  if (status_) return false;
  int raw;
  // The kernel hands out an exit status once, so it is stored here; later calls answer from
  // status_.
  if (waitpid(pid_, &raw, WNOHANG) == pid_) {
    status_ = decodeStatus(raw);
    return false;
  }
  return true;
}

bool Child::waitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  drain(outFd_, errFd_, out_, err_, deadline, [&] { return err_.find(text) != std::string::npos; });
  // Looks again after drain, which also returns on time-out or when both pipes have closed.
  return err_.find(text) != std::string::npos;
}

bool Child::waitForStderrUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  drain(outFd_, errFd_, out_, err_, deadline, [&] { return done(err_); });
  return done(err_);
}

bool Child::waitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  drain(outFd_, errFd_, out_, err_, deadline, [&] { return out_.find(text) != std::string::npos; });
  return out_.find(text) != std::string::npos;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    // Emptying the pipes while waiting keeps a child with much output from blocking on a full pipe
    // and never exiting. The last drain after the loop is limited to 500 ms, since a process the
    // child left behind may hold the pipes open.
    drain(outFd_, errFd_, out_, err_, Clock::now() + std::chrono::milliseconds(20), [] { return false; });
  }
  // Collect what is left in the pipes.
  drain(outFd_, errFd_, out_, err_, Clock::now() + std::chrono::milliseconds(500), [] { return false; });
  return status_;
}

int Child::stop(int signal, std::chrono::milliseconds limit) {
  if (running()) kill(pid_, signal);
  if (auto status = wait(limit)) return *status;
  // The child outlived the limit: the whole group is killed, and -1 tells the caller so, while
  // status_ keeps the real status (137 for SIGKILL).
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int raw;
  waitpid(pid_, &raw, 0);
  status_ = decodeStatus(raw);
  return -1;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/fg-test-XXXXXX";
  // mkdtemp replaces the six X in place, so `templ` holds the real path afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  path_ = templ;
  owner_ = getpid();
}

TempDir::~TempDir() {
  if (getpid() != owner_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::string full = file(name);
  // Lets `name` contain subdirectories: "a/b.txt" creates "a" first.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

std::string keepPrivate(const std::string& path) {
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path;
}

std::string readFile(const std::string& path) {
  // A file that can't be opened reads as an empty string, with no error reported.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ferrygate::test
