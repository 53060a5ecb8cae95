// SPDX-License-Identifier: BSD-2-Clause
// Admission limits through the built binary: "handshake-timeout" against thousands of silent clients and a
// slowly trickled handshake, "idle-timeout" against a silent and a trickling relay and on a busy worker,
// "max-connections" against more clients than the cap.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/certs.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/one_cpu.h"
#include "support/proc_stats.h"
#include "support/stream_peer.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kGreeting = "hello\n";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Raises this process's descriptor limit (the daemons it starts inherit it); false when that is not allowed.
bool raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  limit.rlim_cur = wanted;
  limit.rlim_max = std::max(limit.rlim_max, wanted);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// User and system CPU time of a process in clock ticks (fields 14 and 15 of /proc/<pid>/stat).
long cpuTicks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int number = 3; fields >> field; ++number) {
    if (number == 14) utime = std::stol(field);
    if (number == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// True when the peer of `fd` has ended the connection (an end or a reset), without waiting.
bool endedByPeer(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A backend for thousands of connections on one thread: greets each one as it accepts it, then only
// holds it, so the test can see which ones the daemon has closed.
class SinkBackend {
 public:
  SinkBackend() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenFd_, 8192) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("sink backend: cannot listen");
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~SinkBackend() {
    stopping_ = true;
    acceptor_.join();
    ::close(listenFd_);
    for (int fd : fds_) ::close(fd);
  }

  int port() const { return port_; }
  int accepted() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(fds_.size());
  }
  // Accepted connections that the daemon has closed.
  int closed() {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (int fd : fds_) count += endedByPeer(fd) ? 1 : 0;
    return count;
  }

 private:
  void acceptAll() {
    while (!stopping_) {
      pollfd ready{listenFd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      ::send(fd, kGreeting.data(), kGreeting.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::thread acceptor_;
};

// A TLS tunnel on localhostCert in front of `backendPort`, with the listen-side keys of `admission`.
Json tlsTunnel(int port, int backendPort, const Json& admission) {
  Json tunnel = tunnelJson(port, backendPort);
  tunnel["listen"]["certs"] = Json::array({certJson(localhostCert().cert, localhostCert().key)});
  tunnel["listen"].update(admission);
  return configJson({tunnel});
}

// A well-behaved TLS client: handshake, then the backend's greeting.
bool greeted(int port) {
  TlsClient client(port, 0);
  return client.peer.ready() && client.peer.receive(kGreeting.size()) == kGreeting;
}

// What the daemon held under the silent load.
struct SilentFigures {
  long baseKiB = 0, peakKiB = 0;
  int baseFds = 0, peakFds = 0;
  double closedAfter = -1;  // seconds from the last connect until every client was closed; -1: not closed
};

std::ostream& operator<<(std::ostream& out, const SilentFigures& f) {
  return out << "resident " << f.baseKiB << " -> " << f.peakKiB << " KiB, descriptors " << f.baseFds << " -> "
             << f.peakFds << ", all closed after " << f.closedAfter << " s";
}

// Opens `count` TCP connections to the tunnel that never send a byte, while a good client keeps being
// served; with a handshake limit, waits until the daemon has closed them all and their backend connections.
SilentFigures silentLoad(int count, int handshakeTimeout) {
  SilentFigures figures;
  SinkBackend backend;
  const int port = freePort();
  const Json admission = handshakeTimeout > 0 ? Json{{"handshake-timeout", handshakeTimeout}} : Json::object();
  Daemon daemon(tlsTunnel(port, backend.port(), admission));
  EXPECT_TRUE(daemon.started()) << daemon.err();
  const int pid = daemon.child().pid();
  // One client served first, so the baseline holds what every TLS client costs once.
  EXPECT_TRUE(greeted(port));
  EXPECT_TRUE(waitUntil([&] { return backend.closed() == 1; }));
  figures.baseKiB = residentKiB(pid).value_or(0);
  figures.baseFds = openDescriptors(pid).value_or(0);

  std::atomic<bool> loaded{false}, done{false};
  std::atomic<int> goodServed{0}, goodFailed{0};
  std::thread good([&] {
    while (!done) {
      (greeted(port) ? goodServed : goodFailed)++;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<Conn> silent;
  silent.reserve(count);
  for (int i = 0; i < count; ++i) {
    silent.push_back(Conn::dial("127.0.0.1", port));
    if (!silent.back().valid()) {
      ADD_FAILURE() << "connect " << i << " failed: " << std::strerror(errno);
      break;
    }
  }
  const Clock::time_point connected = Clock::now();
  loaded = true;
  auto sample = [&] {
    figures.peakKiB = std::max(figures.peakKiB, residentKiB(pid).value_or(0));
    figures.peakFds = std::max(figures.peakFds, openDescriptors(pid).value_or(0));
  };
  // Every silent client reached the backend (or was already closed at its limit).
  EXPECT_TRUE(waitUntil(
      [&] {
        sample();
        return backend.accepted() >= count + 1;
      },
      20s));
  sample();
  if (handshakeTimeout > 0) {
    const bool allClosed = waitUntil(
        [&] {
          sample();
          for (const Conn& conn : silent)
            if (!endedByPeer(conn.fd())) return false;
          return true;
        },
        std::chrono::seconds(handshakeTimeout + 15));
    EXPECT_TRUE(allClosed);
    if (allClosed) figures.closedAfter = secondsSince(connected);
  }
  done = true;
  good.join();
  EXPECT_GT(goodServed.load(), 0);
  EXPECT_EQ(goodFailed.load(), 0);
  if (handshakeTimeout > 0) {
    // The backend connections of the silent clients went with them, and nothing of theirs is left.
    EXPECT_TRUE(waitUntil([&] { return backend.closed() == backend.accepted(); }))
        << backend.closed() << " of " << backend.accepted();
    EXPECT_TRUE(waitUntil([&] { return openDescriptors(pid).value_or(-1) == figures.baseFds; }))
        << openDescriptors(pid).value_or(-1) << " descriptors, " << figures.baseFds << " before";
  }
  return figures;
}

int silentCount() { return sanitized() ? 1000 : 5000; }

TEST(HandshakeTimeout, SilentClientsAreClosedWithTheirBackendConnections) {
  const int count = silentCount();
  if (!raiseDescriptorLimit(static_cast<rlim_t>(2 * count + 1024)))
    GTEST_SKIP() << "the descriptor limit cannot be raised to " << 2 * count + 1024;
  const SilentFigures figures = silentLoad(count, 2);
  std::cout << count << " silent clients, handshake-timeout 2: " << figures << "\n";
  ::testing::Test::RecordProperty("figures", ::testing::PrintToString(figures.peakKiB));
}

// The same load without a limit, for the figures of the notes: FERRYGATE_ADMISSION_FIGURES=1.
TEST(HandshakeTimeout, SilentClientFiguresWithoutALimit) {
  if (std::getenv("FERRYGATE_ADMISSION_FIGURES") == nullptr) GTEST_SKIP() << "set FERRYGATE_ADMISSION_FIGURES=1";
  const int count = silentCount();
  if (!raiseDescriptorLimit(static_cast<rlim_t>(2 * count + 1024))) GTEST_SKIP() << "descriptor limit";
  std::cout << count << " silent clients, no handshake-timeout: " << silentLoad(count, 0) << "\n";
}

// The first flight of a TLS client, made in memory.
std::string clientHello() {
  SslContext context = testClientContext();
  SSL* ssl = SSL_new(context.get());
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(size));
  SSL_free(ssl);
  return hello;
}

TEST(HandshakeTimeout, ATrickledHandshakeIsClosedAtTheLimit) {
  SinkBackend backend;
  const int port = freePort();
  Daemon daemon(tlsTunnel(port, backend.port(), {{"handshake-timeout", 2}}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const std::string hello = clientHello();
  ASSERT_GT(hello.size(), 40u);
  Conn conn = Conn::dial("127.0.0.1", port);
  const Clock::time_point start = Clock::now();
  size_t sent = 0;
  // One byte every 500 ms, for at most 20 bytes (10 s); the daemon closes the connection long before.
  while (sent < 20 && conn.sendAll(hello.substr(sent, 1))) {
    ++sent;
    pollfd ready{conn.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 500) > 0 && endedByPeer(conn.fd())) break;
  }
  const double closedAfter = secondsSince(start);
  EXPECT_TRUE(endedByPeer(conn.fd())) << sent << " bytes sent";
  // Every byte came in time, yet the limit counts from the accept: the connection lasted the limit.
  EXPECT_GE(closedAfter, 1.9);
  EXPECT_GE(sent, 3u);
  EXPECT_TRUE(waitUntil([&] { return backend.closed() == 1; }));
  std::cout << "trickled handshake closed after " << closedAfter << " s, " << sent << " bytes\n";
}

// Echoes what it reads and records how the stream ended: "end" for a clean TCP end, else the errno's text.
class EchoRecorder {
 public:
  EchoRecorder()
      : server_([this](Conn& conn) {
          char buffer[4096];
          for (;;) {
            const ssize_t n = ::recv(conn.fd(), buffer, sizeof buffer, 0);
            if (n > 0 && conn.sendAll({buffer, static_cast<size_t>(n)})) continue;
            std::lock_guard lock(mutex_);
            ends_.push_back(n == 0 ? "end" : std::strerror(errno));
            return;
          }
        }) {}
  int port() const { return server_.port(); }
  std::vector<std::string> ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ends_;
  Server server_;  // last: its threads stop before the members they use go
};

// A TLS client that echoes one byte through the relay, then sends nothing until the relay ends: how its
// stream ended, and the seconds from its last byte to that end in `idleFor`.
Received idleUntilTheEnd(int port, double& idleFor) {
  TlsClient idle(port, 0);
  if (!idle.peer.ready() || !idle.peer.send("x") || idle.peer.receive(1) != "x") return {};
  const Clock::time_point lastByte = Clock::now();
  Received received = idle.peer.receiveAll();
  idleFor = secondsSince(lastByte);
  return received;
}

TEST(IdleTimeout, ASilentRelayEndsWithClosureAlertsAndAMovingOneLasts) {
  EchoRecorder backend;
  const int port = freePort();
  Daemon daemon(tlsTunnel(port, backend.port(), {{"idle-timeout", 2}}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  // One byte every 500 ms for 10 s, each echoed: never idle for the limit.
  std::atomic<int> echoed{0};
  std::thread trickle([&] {
    TlsClient client(port, 0);
    if (!client.peer.ready()) return;
    for (int i = 0; i < 20; ++i) {
      if (!client.peer.send("t") || client.peer.receive(1) != "t") return;
      ++echoed;
      std::this_thread::sleep_for(500ms);
    }
    if (client.peer.send("!") && client.peer.receive(1) == "!") ++echoed;
    client.peer.end(Ending::clean);
  });

  double idleFor = 0;
  const Received received = idleUntilTheEnd(port, idleFor);
  EXPECT_EQ(received.end, StreamEnd::closureAlert);
  EXPECT_EQ(received.data, "");
  EXPECT_GE(idleFor, 1.9);
  // The backend side of the silent relay got a clean end, not a reset.
  EXPECT_TRUE(waitUntil([&] { return !backend.ends().empty(); }));
  EXPECT_EQ(backend.ends(), std::vector<std::string>{"end"});
  std::cout << "silent relay closed after " << idleFor << " s\n";

  trickle.join();
  EXPECT_EQ(echoed.load(), 21);
}

// Idle limits keep time by the clock. The only worker is kept busy by clients that do nothing but full
// handshakes on a 4096-bit RSA key (milliseconds of its time each), so its event loop comes round late; a
// relay idle for the limit is still closed within about a tick of it, however late each tick ran.
TEST(IdleTimeout, ABusyWorkerClosesAnIdleRelayInTime) {
  const TempDir dir;
  const CertFiles heavy =
      CertMaker(dir).selfSigned("heavy", {.commonName = "localhost", .key = KeyKind::Rsa, .rsaBits = 4096});
  EchoRecorder backend;
  const int port = freePort();
  const int limit = 3;
  Json tunnel = tunnelJson(port, backend.port());
  tunnel["listen"]["certs"] = Json::array({certJson(heavy.cert, heavy.key)});
  tunnel["listen"]["idle-timeout"] = limit;
  std::unique_ptr<Daemon> daemon = [&] {
    const OnOneCpu pinned;
    return std::make_unique<Daemon>(configJson({tunnel}));
  }();
  ASSERT_TRUE(daemon->started()) << daemon->err();

  std::atomic<bool> done{false};
  std::atomic<int> handshakes{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 64; ++i) {
    load.emplace_back([&] {
      for (int round = 0; round < 100000 && !done; ++round) {
        TlsClient client(port, 0);
        if (client.peer.ready()) ++handshakes;
      }
    });
  }
  double idleFor = 0;
  const Received received = idleUntilTheEnd(port, idleFor);
  const int loadHandshakes = handshakes;
  done = true;
  for (std::thread& client : load) client.join();
  EXPECT_GT(loadHandshakes, 100) << "the worker was not kept busy";
  EXPECT_EQ(received.end, StreamEnd::closureAlert);
  EXPECT_GE(idleFor, limit - 0.1);
  EXPECT_LT(idleFor, limit + 1.5) << loadHandshakes << " handshakes meanwhile";
  std::cout << "idle relay on a busy worker closed after " << idleFor << " s (limit " << limit << " s), "
            << loadHandshakes << " handshakes meanwhile\n";
}

// A backend that holds each connection until the test releases them all, counting how many it holds at once.
class HoldingBackend {
 public:
  HoldingBackend()
      : server_([this](Conn& conn) {
          const int now = ++holding_;
          for (int seen = most_; now > seen && !most_.compare_exchange_weak(seen, now);) {
          }
          conn.readExactly(2);
          waitUntil([this] { return released_.load(); }, 20s);
          --holding_;
          conn.sendAll("ok");
        }) {}
  int port() const { return server_.port(); }
  int accepted() const { return server_.accepted(); }
  int most() const { return most_; }
  void release() { released_ = true; }

 private:
  std::atomic<int> holding_{0}, most_{0};
  std::atomic<bool> released_{false};
  Server server_;
};

TEST(MaxConnections, ClientsBeyondTheCapWaitWithoutCostAndAreServedInTurn) {
  HoldingBackend backend;
  const int port = freePort();
  Json tunnel = tunnelJson(port, backend.port());
  tunnel["listen"]["max-connections"] = 10;
  Daemon daemon(configJson({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  constexpr int kClients = 40;
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Conn conn = Conn::dial("127.0.0.1", port);
      if (conn.sendAll("hi") && conn.readAll() == "ok") ++served;
    });
  }
  ASSERT_TRUE(waitUntil([&] { return backend.accepted() == 10; }));
  // Thirty clients wait in the backlog: over a second the daemon accepts none of them and burns no CPU.
  const long before = cpuTicks(daemon.child().pid());
  std::this_thread::sleep_for(1s);
  const long used = cpuTicks(daemon.child().pid()) - before;
  EXPECT_EQ(backend.accepted(), 10);
  EXPECT_LE(used, 5) << "clock ticks used while at the cap";

  backend.release();
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(served.load(), kClients);
  EXPECT_EQ(backend.accepted(), kClients);
  EXPECT_LE(backend.most(), 10);
}

}  // namespace
}  // namespace ferrygate::test
