// SPDX-License-Identifier: BSD-2-Clause
// tests/support/pty.h — a pseudo-terminal for tests of terminal input: a child takes its slave side as
// standard input, the test types on the master side and watches the terminal's echo setting.
#pragma once
#include <chrono>
#include <string>

namespace ferrygate::test {

class Pty {
 public:
  Pty();  // throws when no pseudo-terminal can be opened
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // The slave side, for RunOptions::stdinFd.
  int slave() const { return slave_; }
  // Writes `text` on the master side, as if typed.
  void type(const std::string& text);
  // Whether the terminal echoes what is typed.
  bool echoOn() const;
  // Waits until the echo setting is `on`; false when it is not within `limit`.
  bool waitForEcho(bool on, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void drainEcho();
  int master_ = -1, slave_ = -1;
};

}  // namespace ferrygate::test
