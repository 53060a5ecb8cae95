// SPDX-License-Identifier: BSD-2-Clause
// A console that does not keep up, through the built binary: standard error on a FIFO whose reader stops
// reading or goes away, while a tunnel with a dead backend makes a warning for every client. The tunnels must
// go on serving, and the reports that could not wait must be counted once the console reads again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>

#include "support/daemon.h"
#include "support/net.h"
#include "support/proc_stats.h"
#include "support/process.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

constexpr int kFloodClients = 2000;
constexpr int kProbes = 20;

// A FIFO for the daemon's standard error, read by the test only when it asks to.
class ConsoleFifo {
 public:
  ConsoleFifo() {
    const std::string path = dir_.file("console");
    if (mkfifo(path.c_str(), 0600) != 0) return;
    readFd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writeFd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // The smallest buffer the kernel allows: a few dozen reports fill it.
    fcntl(writeFd_, F_SETPIPE_SZ, 4096);
  }
  ~ConsoleFifo() {
    closeReader();
    if (writeFd_ >= 0) close(writeFd_);
  }

  bool ready() const { return readFd_ >= 0 && writeFd_ >= 0; }
  // The end the daemon writes to; the test keeps no writer of its own once the daemon has it.
  int writer() const { return writeFd_; }
  void dropWriter() {
    close(writeFd_);
    writeFd_ = -1;
  }
  void closeReader() {
    if (readFd_ >= 0) close(readFd_);
    readFd_ = -1;
  }

  // Reads until the text read so far satisfies `done`, for at most `limit`.
  bool readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; !done(text_);) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd ready = {readFd_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t n = read(readFd_, buffer, sizeof buffer);
      if (n > 0) text_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  bool readUntil(const std::string& part) {
    return readUntil([&](const std::string& text) { return text.find(part) != std::string::npos; });
  }
  const std::string& text() const { return text_; }

 private:
  TempDir dir_;
  int readFd_ = -1, writeFd_ = -1;
  std::string text_;
};

// Two tunnels: one in front of an echo server, one whose backend port has nothing listening, so every client
// of it costs a dial warning.
struct StalledConsole : ::testing::Test {
  Server echo{echoBack};
  int healthyPort = freePort(), deadPort = freePort(), deadBackend = freePort();
  TempDir dir;
  ConsoleFifo console;
  std::unique_ptr<Child> daemon;

  // With the default dial limit: the dead backend refuses at once.
  static Json tunnel(int listen, int connect) { return tunnelJson(endpointJson(listen), endpointJson(connect)); }

  void SetUp() override {
    ASSERT_TRUE(console.ready());
    const std::string config =
        writeConfig(dir, configJson({tunnel(healthyPort, echo.port()), tunnel(deadPort, deadBackend)}));
    daemon = std::make_unique<Child>(
        RunOptions{.args = {"--foreground", "--mono", "--config", config}, .stderrFd = console.writer()});
    console.dropWriter();
    ASSERT_TRUE(console.readUntil("Start successfully.")) << console.text();
  }

  // Clients of the dead tunnel, each closed at once; the daemon dials the backend for every one.
  void flood() {
    for (int i = 0; i < kFloodClients; ++i) ASSERT_TRUE(Conn::dial("127.0.0.1", deadPort).valid()) << i;
  }

  void expectServing() {
    for (int i = 0; i < kProbes; ++i) {
      const std::string probe = "probe " + std::to_string(i);
      ASSERT_EQ(roundTrip(healthyPort, probe), probe);
    }
    EXPECT_TRUE(daemon->running());
  }
};

// Clients waiting in the accept queue of the loopback listener on `port` (the receive queue Linux shows for a
// listening socket); none when no such listener is found.
std::optional<int> acceptQueue(int port) {
  std::istringstream table(readFile("/proc/net/tcp"));
  std::string line;
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address == local && state == "0A") return static_cast<int>(std::stoul(queues.substr(9), nullptr, 16));
  }
  return std::nullopt;
}

// The number of reports a text accounts for: dial warnings written plus those told of as dropped.
size_t reportsAccountedFor(const std::string& text) {
  size_t reports = count(text, "WARNING: Failed to dial to backend server: ");
  static const std::string kDropped = " console messages were dropped.\n";
  for (size_t at = text.find(kDropped); at != std::string::npos; at = text.find(kDropped, at + 1)) {
    const size_t start = text.rfind("WARNING: ", at) + std::string_view("WARNING: ").size();
    reports += std::stoul(text.substr(start, at - start));
  }
  return reports;
}

TEST_F(StalledConsole, ReaderThatStopsReadingHoldsUpNoTunnel) {
  flood();
  expectServing();
}

TEST_F(StalledConsole, ReaderThatGoesAwayEndsOnlyTheConsoleOutput) {
  console.closeReader();
  flood();
  expectServing();
  // The signal's end as usual: the banner's line, main's line feed and the last one.
  EXPECT_EQ(daemon->stop(SIGTERM), 0);
  EXPECT_TRUE(daemon->out().ends_with(")\n\n\n")) << daemon->out();
}

// Once the reader drains the FIFO, every dial warning is either written or counted in a line of its own, and
// the count says something was dropped: the console could not have held them all.
TEST_F(StalledConsole, DroppedReportsAreCountedOnceTheReaderDrains) {
  const std::optional<int> idle = openSockets(daemon->pid());
  ASSERT_TRUE(idle);
  flood();
  // The reader drains only once the daemon has accepted every client and dialled for it (a slow daemon,
  // under the sanitizers, could otherwise report no faster than the console takes it).
  ASSERT_TRUE(waitUntil([&] { return acceptQueue(deadPort) == 0 && openSockets(daemon->pid()).value_or(0) <= *idle; },
                        std::chrono::seconds(120)));
  EXPECT_TRUE(console.readUntil([](const std::string& text) { return reportsAccountedFor(text) >= kFloodClients; }))
      << reportsAccountedFor(console.text()) << " reports accounted for";
  EXPECT_EQ(reportsAccountedFor(console.text()), static_cast<size_t>(kFloodClients));
  EXPECT_NE(console.text().find(" console messages were dropped.\n"), std::string::npos);
  // Nothing is left half-written: every line is a whole report or its error line.
  EXPECT_EQ(count(console.text(), "WARNING: Failed to dial to backend server: "),
            count(console.text(), "\n         Error: "));
  expectServing();
}

// The front end keeps the default broken-pipe action: a display cut short by its reader ends the program
// quietly by the signal, as any filter's would.
TEST(ConsoleFrontEnd, DisplayCutShortByItsReaderEndsQuietly) {
  TempDir dir;
  std::vector<Json> tunnels;
  for (int i = 0; i < 1000; ++i) tunnels.push_back(StalledConsole::tunnel(1000 + i, 2000 + i));
  const std::string config = writeConfig(dir, configJson(std::move(tunnels)));
  // The display is larger than a pipe holds, so it is still writing when the reader goes away.
  const std::string cutShort =
      "{ \"$0\" --showcfg --mono --config \"$1\"; echo \"status $?\" >&2; } | head -c 1 >/dev/null";
  const RunResult got = runProgram({.args = {"-c", cutShort, binaryPath(), config}, .program = "/bin/sh"});
  EXPECT_EQ(got.status, 0);
  // Nothing on standard error but the status the shell saw: 128 + SIGPIPE.
  EXPECT_EQ(got.err, "status 141\n");
}

}  // namespace
}  // namespace ferrygate::test
