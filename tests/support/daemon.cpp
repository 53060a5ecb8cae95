// SPDX-License-Identifier: BSD-2-Clause
#include "support/daemon.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/net.h"
#include "support/wait.h"

namespace ferrygate::test {

using namespace std::chrono_literals;

// Runs the program on a configuration file in its own directory and follows what it writes to
// standard error. A JSON value is dumped first and then takes the same path as literal text. The
// remaining helpers compose and count reports, or drive a relay from the client's side.
Daemon::Daemon(const Json& config, std::vector<std::string> extra,
               std::map<std::string, std::optional<std::string>> env, std::vector<std::string> mode)
    : Daemon(config.dump(), std::move(extra), std::move(env), std::move(mode)) {}

Daemon::Daemon(const std::string& text, std::vector<std::string> extra,
               std::map<std::string, std::optional<std::string>> env, std::vector<std::string> mode) {
  std::vector<std::string> args = std::move(mode);
  args.insert(args.end(), {"--config", dir_.write("config.json", text)});
  args.insert(args.end(), extra.begin(), extra.end());
  child_ = std::make_unique<Child>(RunOptions{.args = args, .env = std::move(env)});
}

const std::string& Daemon::err() {
  child_->waitForStderr("\x01", 100ms);
  return child_->err();
}

bool Daemon::waitForReports(const std::string& text, size_t times) {
  // At most 100 rounds of 100 ms, so about 10 seconds; the byte \x01 is not expected in a report
  // and only makes each round wait.
  for (int i = 0; i < 100 && count(child_->err(), text) < times; ++i) child_->waitForStderr("\x01", 100ms);
  return count(child_->err(), text) >= times;
}

std::string warning(const std::string& report, const std::string& label, const std::string& error) {
  return "WARNING: " + report + label + ".\n         Error: " + error + ".\n";
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string roundTrip(int port, const std::string& data, const std::string& host) {
  Conn conn = Conn::dial(host, port);
  if (!conn.valid()) return "<no connection>";
  // Sending needs its own thread: once data exceeds the socket buffers, an echoing peer stops
  // reading until its answers are read here.
  std::thread sender([&] {
    conn.sendAll(data);
    conn.shutdownSend();
  });
  std::string answer = conn.readAll();
  sender.join();
  return answer;
}

void expectDrainedRelayFinishes(Conn& conn, Daemon& daemon) {
  ASSERT_TRUE(conn.sendAll("still relayed"));
  EXPECT_EQ(conn.readExactly(13), "still relayed");
  conn.shutdownSend();
  EXPECT_TRUE(conn.atEnd());
  EXPECT_TRUE(waitUntil([&] { return !daemon.child().running(); })) << daemon.err();
}

}  // namespace ferrygate::test
