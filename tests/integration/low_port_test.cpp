// SPDX-License-Identifier: BSD-2-Clause
// Ports below 1024 under a daemon user other than root: a normal start as root with "user": "nobody" passes
// the daemon the one capability to bind them, so it serves on 443 and a reload can add another low port.
// Runs in a network namespace of its own, so the ports are free whatever the machine runs; needs root.
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "support/config_json.h"
#include "support/handoff_start.h"
#include "support/net.h"
#include "support/reload_peer.h"

namespace ferrygate::test {
namespace {

// Moves this process (its threads to come and its children) into a new network namespace with its loopback
// up. Each test runs in a process of its own, so no other test sees the move.
bool enterNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0;
  if (up) {
    loopback.ifr_flags |= IFF_UP;
    up = ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0;
  }
  ::close(fd);
  return up;
}

std::string echoThrough(int port, const std::string& line) {
  Conn conn = Conn::dial("127.0.0.1", port);
  if (!conn.sendAll(line)) return "";
  conn.shutdownSend();
  return conn.readAll();
}

TEST(LowPort, DaemonUserServesPort443AndAReloadAddsAnotherWithTheBindCapabilityAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a daemon under another user";
  if (!enterNetworkNamespace()) GTEST_SKIP() << "cannot make a network namespace with its loopback up";
  const HandOffInstall install;
  Server backend(echoBack);
  Json config = configJson({tunnelJson(443, backend.port())});
  config["user"] = "nobody";
  const std::string file = writeConfig(install.work(), config);

  const HandOffInstall::Start s = install.start(file, install.tmp());
  ASSERT_TRUE(s.ok) << s.first->out() << s.first->err();
  const int pid = s.daemon->pid();
  EXPECT_EQ(statusField(pid, "Uid"), "65534\t65534\t65534\t65534");
  // CAP_NET_BIND_SERVICE is bit 10; nothing else is effective or may be taken up again.
  EXPECT_EQ(statusField(pid, "CapEff"), "0000000000000400");
  EXPECT_EQ(statusField(pid, "CapPrm"), "0000000000000400");
  EXPECT_EQ(echoThrough(443, "through 443\n"), "through 443\n");

  config["tunnels"].push_back(tunnelJson(444, backend.port()));
  writeConfig(install.work(), config);
  ::kill(pid, SIGHUP);
  ASSERT_TRUE(s.first->waitForStderr(kReloaded)) << s.first->err();
  EXPECT_EQ(echoThrough(444, "through 444\n"), "through 444\n");
  EXPECT_EQ(echoThrough(443, "still 443\n"), "still 443\n");
}

}  // namespace
}  // namespace ferrygate::test
