// SPDX-License-Identifier: BSD-2-Clause
#include "app/readable_check.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/console.h"

namespace ferrygate {

namespace {

// In the child: takes the daemon's ids, then writes one byte per file, '1' when it opened.
[[noreturn]] void probeAs(const std::vector<std::string>& files, const ProcAttr& attr, int out) {
  // The user id goes last: without root the two earlier calls would be refused.
  const bool dropped = (!attr.setGroups || ::initgroups(attr.userName.c_str(), attr.ids.gid) == 0) &&
                       ::setgid(attr.ids.gid) == 0 && ::setuid(attr.ids.uid) == 0;
  for (const std::string& file : files) {
    // O_NONBLOCK keeps a FIFO without a writer from hanging the probe.
    const int fd = dropped ? ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    const char answer = fd >= 0 ? '1' : '0';
    if (fd >= 0) ::close(fd);
    if (::write(out, &answer, 1) != 1) break;
  }
  ::_exit(0);
}

}  // namespace

std::vector<std::string> unreadableByDaemon(const std::vector<std::string>& names, const ProcAttr& attr) {
  if (::geteuid() != 0 || attr.ids.uid == 0) return {};
  std::vector<std::string> files;
  for (const std::string& name : names) {
    if (!name.empty() && std::find(files.begin(), files.end(), name) == files.end()) files.push_back(name);
  }
  int pipeEnds[2];
  if (files.empty() || ::pipe(pipeEnds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    probeAs(files, attr, pipeEnds[1]);
  }
  ::close(pipeEnds[1]);
  std::string answers;
  char buffer[256];
  for (ssize_t got; child > 0 && (got = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    answers.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipeEnds[0]);
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A probe that could not run says nothing: the start itself goes on as before.
  std::vector<std::string> unreadable;
  if (answers.size() != files.size()) return unreadable;
  for (size_t i = 0; i < files.size(); ++i) {
    if (answers[i] != '1') unreadable.push_back(files[i]);
  }
  return unreadable;
}

void warnUnreadableByDaemon(const std::vector<std::string>& names, const ProcAttr& attr) {
  for (const std::string& file : unreadableByDaemon(names, attr)) warn(kUnreadableByDaemon, {file, attr.userName});
}

}  // namespace ferrygate
