// SPDX-License-Identifier: BSD-2-Clause
// tests/support/pool_server.h — a loopback server for long runs of connections: one thread accepts, a fixed
// number of threads serve, so the thread count stays the same however many connections come and go.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "support/net.h"

namespace ferrygate::test {

class PoolServer {
 public:
  // Serves each connection with `serve` on one of `threads` threads; connections wait their turn.
  PoolServer(Server::Serve serve, int threads);
  ~PoolServer();
  PoolServer(const PoolServer&) = delete;
  PoolServer& operator=(const PoolServer&) = delete;

  int port() const { return port_; }

 private:
  void acceptLoop();
  void serveLoop();

  Server::Serve serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> waiting_;
  std::vector<std::thread> threads_;
};

}  // namespace ferrygate::test
