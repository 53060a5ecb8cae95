// SPDX-License-Identifier: BSD-2-Clause
// tests/support/daemon.h — the built ferrygate running its tunnels on a configuration file of its own, for
// integration tests over loopback, and helpers for the reports it writes.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/config_json.h"
#include "support/process.h"

namespace ferrygate::test {

// A daemon (--foreground unless `mode` says otherwise) on a configuration written to its own directory;
// always killed at the end of the test.
class Daemon {
 public:
  explicit Daemon(const Json& config, std::vector<std::string> extra = {"--mono"},
                  std::map<std::string, std::optional<std::string>> env = {},
                  std::vector<std::string> mode = {"--foreground"});
  // On a configuration text exactly as written, for tests whose subject is the text itself.
  explicit Daemon(const std::string& text, std::vector<std::string> extra = {"--mono"},
                  std::map<std::string, std::optional<std::string>> env = {},
                  std::vector<std::string> mode = {"--foreground"});

  bool started() { return child_->waitForStderr("Start successfully."); }
  // Everything the daemon has written to standard error so far.
  const std::string& err();
  // Waits until standard error holds `text` `times` times.
  bool waitForReports(const std::string& text, size_t times);
  Child& child() { return *child_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
};

// The plain text of a warning that carries an error: report, label and error as CheckError writes them.
std::string warning(const std::string& report, const std::string& label, const std::string& error);

// How often `part` occurs in `text`.
size_t count(const std::string& text, const std::string& part);

// Sends `data` through a connection from another thread while reading everything that comes back.
std::string roundTrip(int port, const std::string& data, const std::string& host = "127.0.0.1");

class Conn;
// During a drain, the echoed relay `conn` still carries bytes, ends when the client ends it, and the daemon
// exits after it.
void expectDrainedRelayFinishes(Conn& conn, Daemon& daemon);

}  // namespace ferrygate::test
