// SPDX-License-Identifier: BSD-2-Clause
#include "support/pool_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ferrygate::test {

// Queues accepted loopback connections for a fixed set of threads. The constructor binds port 0,
// so the kernel picks a free port, and reads the number back before any thread starts. acceptLoop
// then pushes descriptors into waiting_ and serveLoop pops them, oldest first, both under mutex_.
// Serving happens outside the lock, so a slow connection holds up just its own thread.
PoolServer::PoolServer(Server::Serve serve, int threads) : serve_(std::move(serve)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listenFd_, 1024) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("pool server: bind or listen failed");
  }
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serveLoop(); });
  threads_.emplace_back([this] { acceptLoop(); });
}

PoolServer::~PoolServer() {
  stopping_ = true;
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
  ::close(listenFd_);
  // Connections accepted but not yet taken by a serving thread; with all threads joined, waiting_
  // needs no lock here.
  for (const int fd : waiting_) ::close(fd);
}

void PoolServer::acceptLoop() {
  while (!stopping_) {
    pollfd ready{listenFd_, POLLIN, 0};
    // The 20 ms limit brings the loop back to stopping_; a plain accept4 would block until the
    // next connection.
    if (poll(&ready, 1, 20) <= 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    waiting_.push_back(fd);
    ready_.notify_one();
  }
}

void PoolServer::serveLoop() {
  for (;;) {
    int fd = -1;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      fd = waiting_.front();
      waiting_.pop_front();
    }
    Conn conn(fd);
    serve_(conn);
  }
}

}  // namespace ferrygate::test
