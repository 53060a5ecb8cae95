// SPDX-License-Identifier: BSD-2-Clause
#include "support/handoff_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/wait.h"

namespace ferrygate::test {

// Starts the program from a copy another user can run, finds the daemon it leaves behind and
// inspects that daemon through /proc. The first process must end before its output is searched for
// the daemon's pid, which then serves for stopping the daemon and for the checks. A process that
// is gone yields empty results from the /proc helpers, not an exception.
DaemonProcess::DaemonProcess(const Child& first) {
  const size_t at = first.out().find("FerryGate PID: ");
  if (at != std::string::npos) pid_ = std::atoi(first.out().c_str() + at + 15);
}

DaemonProcess::~DaemonProcess() {
  // Without a pid nothing may be signalled: kill() takes 0 as the caller's own process group and
  // -1 as every process it may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Two seconds to end in order; SIGKILL follows whatever the result.
  waitUntil([this] { return !running(); }, std::chrono::seconds(2));
  kill(pid_, SIGKILL);
}

bool DaemonProcess::running() const { return processRunning(pid_); }

void shareWithDaemonGroup(const std::string& path) {
  if (::chown(path.c_str(), 0, 65534) != 0 || ::chmod(path.c_str(), 0640) != 0)
    throw std::runtime_error("cannot share " + path + " with nobody's group");
}

bool processRunning(int pid) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain ')', so the last one marks its
  // end; the state letter follows, as in "42 (a) b) Z 1".
  const size_t paren = status.rfind(')');
  return paren != std::string::npos && status.compare(paren, 4, ") Z ") != 0;
}

std::string statusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    // Skips the name and its colon: for "Uid:\t0\t0" the search starts at index 4 and the value is
    // "0\t0", inner tabs kept.
    const size_t begin = line.find_first_not_of(" \t", field.size() + 1);
    const size_t end = line.find_last_not_of(" \t");
    return begin == std::string::npos ? "" : line.substr(begin, end - begin + 1);
  }
  return "";
}

std::vector<std::string> descriptorTargets(int pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const size_t fd = std::stoul(e.path().filename().string());
    // Entries come in no set order, so the list grows to the highest number seen and gaps stay
    // empty.
    if (fd >= targets.size()) targets.resize(fd + 1);
    std::error_code linkError;
    targets[fd] = std::filesystem::read_symlink(e.path(), linkError).string();
  }
  return targets;
}

std::vector<int> processesOf(const std::string& program) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = readFile(e.path().string() + "/cmdline");
    const int pid = std::stoi(name);
    // Arguments in cmdline end with a NUL; comparing it too keeps a longer path that merely begins
    // with `program` from matching.
    if (cmdline.compare(0, program.size() + 1, program + '\0') == 0 && processRunning(pid)) pids.push_back(pid);
  }
  return pids;
}

int openHandOffs(int pid) {
  int count = 0;
  for (const std::string& target : descriptorTargets(pid)) {
    if (target.find("ferrygate-") != std::string::npos) ++count;
  }
  return count;
}

HandOffInstall::HandOffInstall() {
  // The daemon runs as another user: give it a copy of the program it can reach and run.
  chmod(work_.path().c_str(), 0755);
  std::filesystem::create_directories(work_.file("bin"));
  std::filesystem::copy_file(binaryPath(), program());
  chmod(program().c_str(), 0755);
  std::filesystem::create_directories(tmp());
  chmod(tmp().c_str(), 01777);
}

HandOffInstall::Start HandOffInstall::start(const std::string& config, const std::string& tmpdir) const {
  Start s;
  s.first = std::make_unique<Child>(RunOptions{.args = {"--mono", "--show-pid", "--passphrase", "--config", config},
                                               .program = program(),
                                               .env = {{"TMPDIR", tmpdir}}});
  const bool ended = s.first->wait(std::chrono::seconds(10)) == 0;
  const bool started = s.first->waitForStderr("Start successfully.");
  // The constructor reads the output just once, so this comes after both waits. It is made even
  // after a failed start, so that a daemon whose pid was printed is still stopped.
  s.daemon = std::make_unique<DaemonProcess>(*s.first);
  s.ok = ended && started && s.daemon->pid() > 0;
  return s;
}

}  // namespace ferrygate::test
