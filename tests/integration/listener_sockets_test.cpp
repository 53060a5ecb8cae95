// SPDX-License-Identifier: BSD-2-Clause
// The daemon's listening and accepted sockets as the kernel sees them: one bound socket per tunnel that
// every worker waits on, and accepted sockets that carry the connection options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/net.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

namespace fs = std::filesystem;

// Inodes of the IPv4 sockets in /proc/net/tcp whose local port is `port`: listening ones (state 0A), or
// the connection whose remote port is `remotePort`.
std::vector<std::string> tcpInodes(int port, std::optional<int> remotePort) {
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, skip, inode;
    fields >> slot >> local >> remote >> state;
    for (int i = 0; i < 5; ++i) fields >> skip;
    fields >> inode;
    const auto portOf = [](const std::string& address) {
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    if (portOf(local) != port) continue;
    if (remotePort ? portOf(remote) == *remotePort : state == "0A") inodes.push_back(inode);
  }
  return inodes;
}

// Where descriptor `fd` of process `pid` points ("socket:[123]", "anon_inode:[eventpoll]", ...).
std::string target(int pid, const std::string& fd) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, error).string();
}

// The process's descriptors of socket `inode`.
std::set<std::string> descriptorsOf(int pid, const std::string& inode) {
  std::set<std::string> fds;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string fd = entry.path().filename().string();
    if (target(pid, fd) == "socket:[" + inode + "]") fds.insert(fd);
  }
  return fds;
}

// Whether the process's descriptor `fd` is close-on-exec, from the flags /proc shows for it.
bool closeOnExec(int pid, const std::string& fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("flags:", 0) == 0) return (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
  }
  return false;
}

// Built on Asio's io_uring backend (FERRYGATE_IO_URING), each worker waits in an io_uring instance of its
// own, and /proc does not show which descriptors such an instance waits on.
#if defined(ASIO_HAS_IO_URING) && defined(ASIO_DISABLE_EPOLL)
constexpr bool kEpollLoops = false;
#else
constexpr bool kEpollLoops = true;
#endif

// How many of the process's descriptors point to `kind` ("anon_inode:[io_uring]", ...).
int descriptorsOfKind(int pid, const std::string& kind) {
  int found = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    found += target(pid, entry.path().filename().string()) == kind ? 1 : 0;
  return found;
}

// The descriptors each of the process's epoll instances watches.
std::vector<std::set<std::string>> epollWatchLists(int pid) {
  std::vector<std::set<std::string>> lists;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string fd = entry.path().filename().string();
    if (target(pid, fd) != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    std::set<std::string>& watched = lists.emplace_back();
    std::string word;
    while (info >> word) {
      if (word == "tfd:" && info >> word) watched.insert(word);
    }
  }
  return lists;
}

size_t countIn(const std::set<std::string>& watched, const std::set<std::string>& fds) {
  size_t found = 0;
  for (const std::string& fd : fds) found += watched.count(fd);
  return found;
}

// How many of the process's epoll instances watch one of `fds`.
int epollsWatching(int pid, const std::set<std::string>& fds) {
  int watching = 0;
  for (const auto& watched : epollWatchLists(pid)) watching += countIn(watched, fds) > 0 ? 1 : 0;
  return watching;
}

int cpusOf(int pid) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(pid, sizeof allowed, &allowed) != 0) return 0;
  return CPU_COUNT(&allowed);
}

// A daemon with one plain tunnel to an echo server.
class ListenerSockets : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.started()) << daemon.err(); }

  Server backend{echoBack};
  const int port = freePort();
  Daemon daemon{configJson({tunnelJson(port, backend.port())})};
  const int pid = daemon.child().pid();
};

TEST_F(ListenerSockets, OneBoundSocketPerTunnelThatEveryWorkerWaitsOn) {
  const std::vector<std::string> listening = tcpInodes(port, std::nullopt);
  ASSERT_EQ(listening.size(), 1u) << "the address is bound once";
  const std::set<std::string> fds = descriptorsOf(pid, listening.front());
  // One worker per CPU the daemon may use.
  if (kEpollLoops) EXPECT_EQ(epollsWatching(pid, fds), cpusOf(pid));
  else EXPECT_EQ(descriptorsOfKind(pid, "anon_inode:[io_uring]"), cpusOf(pid));
  EXPECT_EQ(roundTrip(port, "through any worker"), "through any worker");
}

// Clients opened one after the other, each kept open, end up spread evenly over the workers, whichever
// worker happened to accept them.
TEST_F(ListenerSockets, LongLivedClientsSpreadEvenlyOverTheWorkers) {
  const int workers = cpusOf(pid);
  if (workers < 2) GTEST_SKIP() << "one worker";
  const int perWorker = 4;
  std::vector<Conn> clients;
  std::set<std::string> accepted;
  for (int i = 0; i < workers * perWorker; ++i) {
    Conn& client = clients.emplace_back(Conn::dial("127.0.0.1", port));
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.sendAll("ping"));
    ASSERT_EQ(client.readExactly(4), "ping");
    sockaddr_in own{};
    socklen_t size = sizeof own;
    ASSERT_EQ(getsockname(client.fd(), reinterpret_cast<sockaddr*>(&own), &size), 0);
    for (const std::string& inode : tcpInodes(port, ntohs(own.sin_port))) accepted.merge(descriptorsOf(pid, inode));
  }
  ASSERT_EQ(accepted.size(), clients.size());
  // Whether the worker took them at once or waited for them, no accepted socket outlives an exec.
  for (const std::string& fd : accepted) EXPECT_TRUE(closeOnExec(pid, fd)) << "descriptor " << fd;
  if (!kEpollLoops) GTEST_SKIP() << "which worker waits on which socket is not shown for io_uring";
  const std::set<std::string> listening = descriptorsOf(pid, tcpInodes(port, std::nullopt).front());
  int workerLoops = 0;
  for (const auto& watched : epollWatchLists(pid)) {
    if (countIn(watched, listening) == 0) continue;
    ++workerLoops;
    EXPECT_EQ(countIn(watched, accepted), static_cast<size_t>(perWorker));
  }
  EXPECT_EQ(workerLoops, workers);
}

// The accepted socket is read from the daemon through pidfd_getfd, which needs the right to trace it.
std::optional<int> daemonsCopy(int pid, int fd) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
  const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) return std::nullopt;
  const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, fd, 0));
  close(process);
  if (copy < 0) return std::nullopt;
  return copy;
#else
  return std::nullopt;
#endif
}

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  getsockopt(fd, level, name, &value, &size);
  return value;
}

TEST_F(ListenerSockets, AcceptedSocketsHaveNagleOffAndKeepAliveEvery15Seconds) {
  Conn client = Conn::dial("127.0.0.1", port);
  ASSERT_TRUE(client.valid());
  sockaddr_in own{};
  socklen_t size = sizeof own;
  ASSERT_EQ(getsockname(client.fd(), reinterpret_cast<sockaddr*>(&own), &size), 0);
  std::set<std::string> accepted;
  ASSERT_TRUE(waitUntil([&] {
    const std::vector<std::string> inodes = tcpInodes(port, ntohs(own.sin_port));
    if (inodes.size() == 1) accepted = descriptorsOf(pid, inodes.front());
    return !accepted.empty();
  }));
  const std::optional<int> copy = daemonsCopy(pid, std::stoi(*accepted.begin()));
  if (!copy) GTEST_SKIP() << "cannot take the daemon's descriptor (pidfd_getfd needs the right to trace it)";

  EXPECT_NE(option(*copy, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(option(*copy, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(option(*copy, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(option(*copy, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  close(*copy);
}

}  // namespace
}  // namespace ferrygate::test
