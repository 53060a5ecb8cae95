// SPDX-License-Identifier: BSD-2-Clause
#include "support/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include "support/wait.h"

namespace ferrygate::test {

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("posix_openpt");
  const char* name = ptsname(master_);
  if (!name) throw std::runtime_error("ptsname");
  // The slave must not become the test's controlling terminal; the child gets it only as standard input.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("open pty slave");
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
  close(slave_);
  close(master_);
}

// Echoed input comes back on the master side; it is read away so it never fills the terminal's buffer.
void Pty::drainEcho() {
  char buffer[4096];
  while (read(master_, buffer, sizeof buffer) > 0) {
  }
}

void Pty::type(const std::string& text) {
  drainEcho();
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = write(master_, text.data() + at, text.size() - at);
    if (n <= 0) throw std::runtime_error("write to pty");
    at += static_cast<size_t>(n);
  }
}

bool Pty::echoOn() const {
  termios settings{};
  if (tcgetattr(slave_, &settings) != 0) throw std::runtime_error("tcgetattr");
  return (settings.c_lflag & ECHO) != 0;
}

bool Pty::waitForEcho(bool on, std::chrono::milliseconds limit) const {
  return waitUntil([&] { return echoOn() == on; }, limit);
}

}  // namespace ferrygate::test
