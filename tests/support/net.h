// SPDX-License-Identifier: BSD-2-Clause
// tests/support/net.h — loopback peers for tunnel tests: free ports, blocking connections with time limits,
// and small servers whose per-connection behaviour the test supplies (echo, answer after the request, ...).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ferrygate::test {

// A port nothing listens on right now (bound to port 0 and released).
int freePort(const std::string& host = "127.0.0.1");

// One blocking TCP connection; every read and write gives up after 20 s, so no test can hang on it.
class Conn {
 public:
  explicit Conn(int fd = -1);
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  // Connects to host:port; an invalid connection (fd -1) when that fails.
  static Conn dial(const std::string& host, int port);
  // The same from the local address `source` (127.0.0.2 is a second loopback source on Linux).
  static Conn dialFrom(const std::string& source, const std::string& host, int port);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool sendAll(std::string_view data);
  // Ends sending (TCP half-close); reading goes on.
  void shutdownSend();
  // Reads until end of stream, an error or the time limit.
  std::string readAll();
  // Reads until `size` bytes arrived (fewer at end of stream or error).
  std::string readExactly(size_t size);
  // True when the peer ended the stream (or reset it) without sending anything more.
  bool atEnd();
  void close();
  // Closes with a reset instead of an orderly end: the peer's next write fails.
  void reset();

 private:
  int fd_;
};

// Accepts on a loopback port in a thread of its own and serves each connection in another thread with
// `serve`. Stopping (or destroying) it shuts every open connection down and joins all threads.
class Server {
 public:
  using Serve = std::function<void(Conn&)>;
  explicit Server(Serve serve, const std::string& host = "127.0.0.1", int port = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }
  void stop();

 private:
  void acceptLoop();

  Serve serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback listener that never accepts, with its queue filled: further connection attempts get no
// answer, so a dial to it runs into its time limit.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::vector<Conn> queued_;
};

// Sends back everything it reads; passes the end of the stream on as a half-close.
void echoBack(Conn& conn);

// `size` pseudo-random bytes from `seed`.
std::string randomBytes(size_t size, uint32_t seed);
// FNV-1a over the bytes.
uint64_t checksum(std::string_view data);

}  // namespace ferrygate::test
