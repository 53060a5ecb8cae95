// SPDX-License-Identifier: BSD-2-Clause
#include "support/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace ferrygate::test {

namespace {

constexpr int kIoLimitSeconds = 20;

// A socket bound to host:port (port 0: any free one), or -1 when the bind fails; the bound port is stored
// in `port`. With `reuse`, SO_REUSEADDR lets it bind over connections still in TIME_WAIT.
int bindSocket(const std::string& host, int& port, bool reuse) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    throw std::runtime_error("getaddrinfo " + host);
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse && fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    freeaddrinfo(found);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  freeaddrinfo(found);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return fd;
}

int boundSocket(const std::string& host, int& port) {
  const int fd = bindSocket(host, port, true);
  if (fd < 0) throw std::runtime_error("bind " + host + ":" + std::to_string(port));
  return fd;
}

// The first port of the kernel's range for outgoing connections and binds to port 0.
int ephemeralLow() {
  FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  int low = 32768, high = 60999;
  if (range != nullptr) {
    if (std::fscanf(range, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(range);
  }
  return low;
}

// Leaves host:port in TIME_WAIT by one accepted connection that this side closes first: plain binds
// elsewhere (another test choosing a port) skip it for a minute, while listeners binding with SO_REUSEADDR,
// as the daemon and the test peers do, still get it.
void reserve(int fd, const std::string& host) {
  // The connection in TIME_WAIT keeps this flag, and a later SO_REUSEADDR bind passes only when both have it.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::listen(fd, 1) == 0) {
    int any = 0;
    const int client = bindSocket(host, any, false);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      const int accepted = ::accept(fd, nullptr, nullptr);
      if (accepted >= 0) ::close(accepted);
    }
    if (client >= 0) ::close(client);
  }
  ::close(fd);
}

void limitIo(int fd) {
  timeval limit{kIoLimitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

// Ports come from below the kernel's ephemeral range where there is room, so no outgoing connection or
// bind to port 0 elsewhere can take one between choosing it and the daemon binding it; each is then
// reserved (see reserve) against other tests choosing it too.
int freePort(const std::string& host) {
  static const int low = ephemeralLow();
  static const int first = low > 5000 ? std::max(1024, low - 12000) : 20000;
  static const int last = low > 5000 ? low : 32000;
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  static int next = first + static_cast<int>(random() % static_cast<unsigned>(last - first));
  for (int attempt = 0; attempt < last - first; ++attempt) {
    int port = next;
    next = next + 1 >= last ? first : next + 1;
    const int fd = bindSocket(host, port, false);
    if (fd < 0) continue;
    reserve(fd, host);
    return port;
  }
  throw std::runtime_error("no free port on " + host);
}

Conn::Conn(int fd) : fd_(fd) {
  if (fd_ >= 0) limitIo(fd_);
}
Conn::Conn(Conn&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}
Conn::~Conn() { close(); }

Conn Conn::dial(const std::string& host, int port) { return dialFrom("", host, port); }

Conn Conn::dialFrom(const std::string& source, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return Conn();
  addrinfo* local = nullptr;
  if (!source.empty() && getaddrinfo(source.c_str(), "0", &hints, &local) != 0) local = nullptr;
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound = source.empty() || (local != nullptr && bind(fd, local->ai_addr, local->ai_addrlen) == 0);
  const bool connected = fd >= 0 && bound && connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  freeaddrinfo(found);
  if (local != nullptr) freeaddrinfo(local);
  if (!connected) {
    if (fd >= 0) ::close(fd);
    return Conn();
  }
  return Conn(fd);
}

bool Conn::sendAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Conn::shutdownSend() { ::shutdown(fd_, SHUT_WR); }

std::string Conn::readExactly(size_t size) {
  std::string data;
  char buffer[65536];
  while (data.size() < size) {
    const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - data.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

std::string Conn::readAll() { return readExactly(std::string::npos); }

bool Conn::atEnd() {
  char byte;
  for (;;) {
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
  }
}

void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Conn::reset() {
  const linger abort{1, 0};
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

Server::Server(Serve serve, const std::string& host, int port) : serve_(std::move(serve)), port_(port) {
  listenFd_ = boundSocket(host, port_);
  if (listen(listenFd_, 128) != 0) throw std::runtime_error("listen");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Server::~Server() { stop(); }

void Server::acceptLoop() {
  while (!stopping_) {
    pollfd ready{listenFd_, POLLIN, 0};
    if (poll(&ready, 1, 20) <= 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    workers_.emplace_back([this, fd] {
      Conn conn(fd);
      serve_(conn);
      // Closed under the lock and out of the list together, so stop() never shuts down a reused number.
      std::lock_guard done(mutex_);
      std::erase(open_, fd);
      conn.close();
    });
  }
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
}

SilentListener::SilentListener() {
  listenFd_ = boundSocket("127.0.0.1", port_);
  if (::listen(listenFd_, 0) != 0) throw std::runtime_error("listen");
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port_));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 8; ++i) {
    queued_.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (connect(queued_.back().fd(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 &&
        errno != EINPROGRESS) {
      throw std::runtime_error("connect to the silent listener");
    }
  }
}

SilentListener::~SilentListener() {
  queued_.clear();
  ::close(listenFd_);
}

void echoBack(Conn& conn) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(conn.fd(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!conn.sendAll(std::string_view(buffer, static_cast<size_t>(n)))) return;
  }
  conn.shutdownSend();
}

std::string randomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i += 4) {
    const uint32_t word = generator();
    std::memcpy(data.data() + i, &word, std::min<size_t>(4, size - i));
  }
  return data;
}

uint64_t checksum(std::string_view data) {
  uint64_t hash = 1469598103934665603ull;
  for (const unsigned char byte : data) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

}  // namespace ferrygate::test
