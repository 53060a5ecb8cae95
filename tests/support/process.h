// SPDX-License-Identifier: BSD-2-Clause
// tests/support/process.h — runs the built ferrygate (or any program) as a child process for tests:
// captured standard output and error, exit status, a time limit, and long-running children that a
// test waits on and always stops.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferrygate::test {

struct RunOptions {
  std::vector<std::string> args;                          // after the program name
  std::string program;                                    // empty: the built ferrygate
  std::string argv0;                                      // empty: the program path
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt) on top of ours
  std::optional<std::string> stdinText;                   // none: /dev/null
  int stdinFd = -1;                                       // >= 0: this descriptor instead (a terminal's slave side)
  int stderrFd = -1;                                      // >= 0: standard error goes there and is not captured
  bool closeStdin = false;                                // no standard input at all
  std::string cwd;                                        // empty: inherit
  std::chrono::milliseconds timeout{20000};
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  bool timedOut = false;
  std::string out, err;
};

// Runs to completion (killed with SIGKILL after the time limit).
RunResult runProgram(const RunOptions& options);

// Runs `body` in a forked copy of the test process with captured standard output and error; the child
// ends with the status `body` returns, or earlier if `body` ends the process itself (a fatal report).
RunResult runInChild(const std::function<int()>& body,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// A child that keeps running (a foreground tunnel daemon, a peer server). The destructor kills it.
class Child {
 public:
  explicit Child(const RunOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until standard error (or output) holds `text`; false on time-out or exit.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool waitForStdout(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until `done` holds for standard error as read so far; false on time-out or exit.
  bool waitForStderrUntil(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends a signal and collects the exit; returns the status as RunResult does.
  int stop(int signal = 15, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the child to end by itself; nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  int pid() const { return pid_; }
  // What has been read so far (call after waitFor*/stop/wait).
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(std::chrono::milliseconds limit);
  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::optional<int> status_;
  std::string out_, err_;
};

// A fresh directory under the system's temporary directory, removed with its contents at destruction by
// the process that made it (a forked child leaving its copy behind removes nothing).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` (relative to the directory) and returns the full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
  int owner_;  // the process id of the maker
};

std::string readFile(const std::string& path);
// Makes the file at `path` readable by its owner alone, as keys and configurations with pass phrases are
// kept (FerryGate warns about others); returns the path.
std::string keepPrivate(const std::string& path);
// The path of the built ferrygate binary.
std::string binaryPath();

}  // namespace ferrygate::test
