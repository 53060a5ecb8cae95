// SPDX-License-Identifier: BSD-2-Clause
#include "config/password.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"
#include "base/text.h"

namespace ferrygate {

namespace {

// Bytes of standard input read past the line that answered the last prompt.
std::string pending;

// Up to and including the first line feed; an error at the end of input.
Result<std::string> readLine() {
  size_t scanned = 0;
  for (;;) {
    const size_t feed = pending.find('\n', scanned);
    if (feed != std::string::npos) {
      std::string line = pending.substr(0, feed + 1);
      pending.erase(0, feed + 1);
      return line;
    }
    scanned = pending.size();
    char buffer[65536];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      pending.clear();
      return n == 0 ? Error{"read standard input: unexpected end of input"}
                    : systemError("read", "standard input", errno);
    }
    pending.append(buffer, static_cast<size_t>(n));
  }
}

// A terminal is a character device; other character devices (/dev/null) take no stty settings.
bool stdinIsTerminal() {
  struct stat info;
  return fstat(STDIN_FILENO, &info) == 0 && S_ISCHR(info.st_mode) && isatty(STDIN_FILENO) == 1;
}

// Runs /bin/stty with one setting on the process's own standard files and an empty environment, and waits
// for it; its exit status is not looked at.
MaybeError runStty(const char* setting) {
  const Result<pid_t> started =
      startProcess({.path = "/bin/stty", .argv = {"stty", setting}, .env = std::vector<std::string>{}});
  if (!started) return started.error();
  return waitProcess(started.value()).err();
}

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// The handler resets itself (SA_RESETHAND), so the re-raised signal, delivered once the handler returns,
// ends the process the way it would have without us. tcgetattr and tcsetattr are async-signal-safe;
// starting stty here would not be.
extern "C" void restoreEchoAndResignal(int signal) {
  const int savedErrno = errno;
  struct termios settings;
  if (tcgetattr(STDIN_FILENO, &settings) == 0) {
    settings.c_lflag |= ECHO;
    tcsetattr(STDIN_FILENO, TCSANOW, &settings);
  }
  raise(signal);
  errno = savedErrno;
}

// While echo is off, a termination signal must not leave the user's terminal without echo. Only signals
// at their default action are caught: one the process ignores stays ignored.
class EchoRestoreOnSignal {
 public:
  EchoRestoreOnSignal() {
    struct sigaction action = {};
    action.sa_handler = restoreEchoAndResignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kTerminationSignals); ++i) {
      installed_[i] = sigaction(kTerminationSignals[i], nullptr, &saved_[i]) == 0 && saved_[i].sa_handler == SIG_DFL &&
                      sigaction(kTerminationSignals[i], &action, nullptr) == 0;
    }
  }
  ~EchoRestoreOnSignal() {
    for (size_t i = 0; i < std::size(kTerminationSignals); ++i) {
      if (installed_[i]) sigaction(kTerminationSignals[i], &saved_[i], nullptr);
    }
  }
  EchoRestoreOnSignal(const EchoRestoreOnSignal&) = delete;
  EchoRestoreOnSignal& operator=(const EchoRestoreOnSignal&) = delete;

 private:
  struct sigaction saved_[std::size(kTerminationSignals)];
  bool installed_[std::size(kTerminationSignals)] = {};
};

Result<std::string> trimmed(const Result<std::string>& line) {
  if (!line) return line.error();
  return std::string(trimSpace(line.value()));
}

Result<std::string> readAnswer() {
  if (!stdinIsTerminal()) return trimmed(readLine());
  const EchoRestoreOnSignal restoreOnSignal;
  if (MaybeError error = runStty("-echo")) return *error;
  const Result<std::string> line = readLine();
  const MaybeError sttyError = runStty("echo");
  if (line && sttyError) return *sttyError;
  return trimmed(line);
}

}  // namespace

Result<std::string> GetPassword(std::string_view prompt, const TextSink& sink) {
  if (!prompt.empty()) sink(prompt);
  Result<std::string> answer = readAnswer();
  sink("\n");
  return answer;
}

}  // namespace ferrygate
