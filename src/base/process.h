// SPDX-License-Identifier: BSD-2-Clause
// base/process.h — running other programs without a shell: looking a program up in PATH as a shell does,
// starting it with chosen standard files and environment, capturing its output, waiting for its end.
#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrygate {

// What one of the child's standard files is connected to.
struct Stdio {
  enum Mode { Inherit, Null, Capture, Descriptor } mode = Inherit;
  int fd = -1;  // Descriptor: this process's descriptor, duplicated into the child

  static Stdio inherit() { return {Inherit}; }
  static Stdio null() { return {Null}; }
  static Stdio capture() { return {Capture}; }  // standard output and error only
  static Stdio descriptor(int fd) { return {Descriptor, fd}; }
};

struct ProcessSpec {
  std::string path;                             // the program file; no PATH search here (see lookPath)
  std::vector<std::string> argv;                // the whole argument list, argv[0] included
  std::optional<std::vector<std::string>> env;  // none: this process's environment; else exactly these NAME=value
  Stdio in, out, err;
  // Runs in the child after its standard files are set, just before exec (e.g. to change ids). A non-zero
  // errno it returns fails the start with that error. Only async-signal-safe work belongs here.
  std::function<int()> inChild;
};

struct ExitStatus {
  int code = 0;    // the exit code when the child exited
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return signal == 0 && code == 0; }
};

struct ProcessOutput {
  ExitStatus status;
  std::string out, err;  // what the child wrote where Capture was chosen
};

// The program file for `name`: a name holding "/" must itself be an executable file that is not a directory;
// a bare name is searched in the directories of PATH in order (an empty entry is the working directory).
// A bare name found nowhere gives an error with errnum ENOENT.
Result<std::string> lookPath(std::string_view name);

// Starts the program and returns its process id; the caller waits for it. Capture is refused here.
Result<pid_t> startProcess(const ProcessSpec& launch);
Result<ExitStatus> waitProcess(pid_t pid);
// Starts the program, collects the captured output until the child closes it, and waits for the end.
Result<ProcessOutput> runProcess(const ProcessSpec& launch);

// The error for an unsuccessful end: "<program>: exit status 2" or "<program>: killed by signal 9".
Error exitError(std::string_view program, const ExitStatus& status);

}  // namespace ferrygate
