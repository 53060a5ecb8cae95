// SPDX-License-Identifier: BSD-2-Clause
// tests/support/handoff_start.h — normal two-process starts of the built ferrygate as root with a daemon
// running as another user: a copy of the program that user can reach, a temporary directory for the
// hand-off, the daemon found and always stopped, and what /proc tells about it. Linux and root only.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace ferrygate::test {

// The daemon is no child of the test: its parent, the first process, has already ended. It is stopped by
// its process id when the test ends, whatever the outcome.
class DaemonProcess {
 public:
  explicit DaemonProcess(int pid) : pid_(pid) {}
  // The pid from the "FerryGate PID: " line a first process started with --show-pid wrote.
  explicit DaemonProcess(const Child& first);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  int pid() const { return pid_; }
  // Ended once it is gone or a zombie that whoever adopted it has not collected yet.
  bool running() const;

 private:
  int pid_ = 0;
};

// Gives `path` to root and nobody's group (65534) with mode 0640: the documented set-up (root:ssl-cert 0640)
// that lets a daemon as nobody read the file again at a reload, and no other user read it. Throws when it
// cannot, which fails the calling test.
void shareWithDaemonGroup(const std::string& path);

// Whether the process exists and is no zombie.
bool processRunning(int pid);
// A field of /proc/<pid>/status with the blanks around its value removed ("Uid", "Groups", ...).
std::string statusField(int pid, const std::string& field);
// The targets of the links in /proc/<pid>/fd, by descriptor number (empty where none could be read).
std::vector<std::string> descriptorTargets(int pid);
// The pids of the running processes whose first argument is `program`.
std::vector<int> processesOf(const std::string& program);
// How many of the process's open descriptors lead to a hand-off file (kept open after its name is gone).
int openHandOffs(int pid);

// A working directory holding a copy of ferrygate that nobody (any user) can run, and a temporary
// directory open to all (mode 01777, like /tmp) for its hand-off.
class HandOffInstall {
 public:
  HandOffInstall();
  std::string program() const { return work_.file("bin/ferrygate"); }
  std::string tmp() const { return work_.file("tmp"); }
  const TempDir& work() const { return work_; }

  // A normal start: the first process, which ends by itself once the daemon runs, and the daemon.
  struct Start {
    std::unique_ptr<Child> first;
    std::unique_ptr<DaemonProcess> daemon;
    bool ok = false;  // the first process ended with 0 and the daemon reported its start
  };
  // Runs `--mono --show-pid --passphrase --config <config>` with TMPDIR set to `tmpdir`.
  Start start(const std::string& config, const std::string& tmpdir) const;

 private:
  TempDir work_;
};

}  // namespace ferrygate::test
