// The normal two-process start: the first process hands the loaded configuration to a daemon that runs
// under the configured user and group. These tests need root (CI runs as root); they skip otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"

namespace ferrygate::test {
namespace {

// A one-shot echo backend on a free loopback port, served by a thread.
class EchoBackend {
 public:
  EchoBackend() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      ssize_t n;
      while ((n = read(client, buffer, sizeof buffer)) > 0) {
        if (write(client, buffer, static_cast<size_t>(n)) != n) break;
      }
      close(client);
    });
  }
  ~EchoBackend() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Sends a line through the tunnel and returns what comes back (retrying until the listener is up).
std::string echoThrough(int port, const std::string& line) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      shutdown(fd, SHUT_WR);
      std::string answer;
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
      close(fd);
      return answer;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

std::string statusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::regex_replace(line.substr(field.size() + 1), std::regex("^\\s+|\\s+$"), "");
  }
  return "";
}

class HandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a daemon under another user";
    // The daemon runs as nobody: give it a copy of the program it can reach and run.
    chmod(work_.path().c_str(), 0755);
    std::filesystem::create_directories(work_.file("bin"));
    std::filesystem::copy_file(BinaryPath(), program());
    chmod(program().c_str(), 0755);
    std::filesystem::create_directories(tmp());
    chmod(tmp().c_str(), 01777);
  }
  std::string program() const { return work_.file("bin/ferrygate"); }
  std::string tmp() const { return work_.file("tmp"); }
  std::string writeConfig(const std::string& user, const std::string& group, int listenPort, int backendPort) {
    return work_.write("config.json", "{\"user\": \"" + user + "\", \"group\": \"" + group +
                                          "\", \"tunnels\": [{\"listen\": {\"address\": \"127.0.0.1\", \"port\": " +
                                          std::to_string(listenPort) +
                                          "}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": " +
                                          std::to_string(backendPort) + "}}]}");
  }
  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp())) names.push_back(e.path().filename());
    return names;
  }
  TempDir work_;
};

TEST_F(HandOff, DaemonServesUnderTheConfiguredUserAndLeavesNothingBehind) {
  struct Case {
    std::string group, tmpdirSuffix, gid, groups;
  } cases[] = {{"", "", "65534", "65534"}, {"root", "/", "0", "0"}};
  for (const auto& c : cases) {
    EchoBackend backend;
    const int port = freePort();
    const std::string config = writeConfig("nobody", c.group, port, backend.port());
    Child first({.args = {"--mono", "--show-pid", "--passphrase", "--config", config},
                 .program = program(),
                 .env = {{"TMPDIR", tmp() + c.tmpdirSuffix}}});
    ASSERT_EQ(first.wait(std::chrono::seconds(10)), 0) << first.err();
    ASSERT_TRUE(first.waitForStderr("Start successfully.")) << first.err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first.out(), m, std::regex("FerryGate PID: (\\d+)"))) << first.out();
    const int daemonPid = std::stoi(m[1]);

    EXPECT_EQ(statusField(daemonPid, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(statusField(daemonPid, "Gid"), c.gid + "\t" + c.gid + "\t" + c.gid + "\t" + c.gid);
    EXPECT_EQ(statusField(daemonPid, "Groups"), c.groups) << "supplementary groups of the target user";
    const std::string cmdline = ReadFile("/proc/" + std::to_string(daemonPid) + "/cmdline");
    EXPECT_NE(cmdline.find(std::string("--daemon\0--config\0/dev/fd/", 26)), std::string::npos);
    EXPECT_NE(cmdline.find(std::string("--mono\0--show-pid", 17)), std::string::npos);
    EXPECT_EQ(cmdline.find("--passphrase"), std::string::npos);
    EXPECT_TRUE(tmpEntries().empty()) << "hand-off file left in TMPDIR";

    EXPECT_EQ(echoThrough(port, "ping through the daemon\n"), "ping through the daemon\n");
    kill(daemonPid, SIGTERM);
    for (int i = 0; i < 100 && kill(daemonPid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(HandOff, UnknownUserOrGroupEndsWithStatusFour) {
  struct Case {
    std::string user, group;
  } cases[] = {{"no-such-user-fg", ""}, {"nobody", "no-such-group-fg"}};
  for (const auto& c : cases) {
    const std::string config = writeConfig(c.user, c.group, freePort(), 9);
    const RunResult r =
        RunProgram({.args = {"--mono", "--config", config}, .program = program(), .env = {{"TMPDIR", tmp()}}});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("ABORTED: Failed to get user " + c.user + " information."), std::string::npos) << r.err;
    EXPECT_TRUE(tmpEntries().empty());
  }
}

TEST_F(HandOff, UnusableTemporaryDirectoryEndsWithStatusFour) {
  const std::string config = writeConfig("nobody", "", freePort(), 9);
  const RunResult r = RunProgram(
      {.args = {"--mono", "--config", config}, .program = program(), .env = {{"TMPDIR", work_.file("missing")}}});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("ABORTED: Failed to create temporary file."), std::string::npos) << r.err;
}

TEST_F(HandOff, DaemonWithoutConfigOptionEndsWithStatusOne) {
  work_.write("ferrygate.json", "{}");  // found through HOME, so the lookup succeeds
  const RunResult r = RunProgram({.args = {"--mono", "--daemon"}, .program = program(),
                                  .env = {{"HOME", work_.path()}}, .cwd = work_.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n\n") << "no banner in the daemon process";
  EXPECT_EQ(r.err, "ABORTED: The --config option is required.\n");
}

}  // namespace
}  // namespace ferrygate::test
