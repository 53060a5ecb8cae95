// SPDX-License-Identifier: BSD-2-Clause
// bench/loadgen/server.cpp — the backends of the benchmark: a sink that discards what it reads and an
// echo server, plain or TLS, one epoll loop and one SO_REUSEPORT listener per thread.
#include "server.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

namespace fgload {

namespace {

// Has no destructor: Loop::drop releases both handles. A plain connection starts out established,
// a TLS one only after its handshake.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  bool established = false;
};

// SO_REUSEPORT lets every thread bind its own listener to the same port, and the kernel spreads
// new connections among them. The listener is non-blocking because acceptAll calls accept until it
// fails.
int listenOn(const sockaddr_in& at) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd, 4096) != 0) {
    fail("listen: " + std::to_string(errno));
  }
  return fd;
}

void waitFor(int fd, short events) {
  pollfd one{fd, events, 0};
  poll(&one, 1, 1000);
}

// Writes everything; a full socket buffer is waited out (echo replies are small).
bool sendAll(Connection& c, const char* data, size_t size) {
  while (size > 0) {
    if (c.ssl) {
      // After a wait the loop repeats the call with the same pointer and size, as OpenSSL requires
      // for an unfinished write.
      const int n = SSL_write(c.ssl, data, static_cast<int>(size));
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      const int why = SSL_get_error(c.ssl, n);
      if (why != SSL_ERROR_WANT_WRITE && why != SSL_ERROR_WANT_READ) return false;
      waitFor(c.fd, why == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
    } else {
      const ssize_t n = send(c.fd, data, size, MSG_NOSIGNAL);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      waitFor(c.fd, POLLOUT);
    }
  }
  return true;
}

// One thread's server. The connections, buffer and epoll set belong to that thread alone, so
// nothing here is locked.
class Loop {
 public:
  Loop(const ServerOptions& options) : options_(options) {
    if (!options.certFile.empty()) makeServerTls(tls_, options.certFile, options.keyFile);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    listener_ = listenOn(options.at);
    add(listener_);
  }

  void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      // If the wait is interrupted, n is -1, the inner loop does nothing and the wait starts
      // again.
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) acceptAll();
        else serve(fd);
      }
    }
  }

 private:
  void add(int fd) {
    epoll_event event{};
    // Level-triggered: a descriptor with unread input is reported again at the next wait.
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void acceptAll() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Connection& c = connections_[fd];
      c = Connection{fd, nullptr, tls_.ctx == nullptr};
      // A null context, left when no certificate file was given, means plain TCP for every
      // connection of this loop.
      if (tls_.ctx) {
        c.ssl = SSL_new(tls_.ctx);
        SSL_set_fd(c.ssl, fd);
        SSL_set_accept_state(c.ssl);
      }
      add(fd);
    }
  }

  // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it. Closing also
  // takes the descriptor out of the epoll set. The reference points into the map and is dead after
  // the erase.
  void drop(Connection& c) {
    SSL_free(c.ssl);
    close(c.fd);
    connections_.erase(c.fd);
  }

  // Reads what is there (finishing the handshake first); false when the connection is over.
  bool readSome(Connection& c) {
    // Reads until the source would block. With TLS this matters, because decrypted bytes can wait
    // inside the SSL object where epoll cannot see them.
    for (;;) {
      ssize_t n = 0;
      if (c.ssl) {
        if (!c.established) {
          const int done = SSL_do_handshake(c.ssl);
          if (done != 1) return SSL_get_error(c.ssl, done) == SSL_ERROR_WANT_READ;
          c.established = true;
        }
        n = SSL_read(c.ssl, buffer_, sizeof buffer_);
        if (n <= 0) return SSL_get_error(c.ssl, static_cast<int>(n)) == SSL_ERROR_WANT_READ;
      } else {
        n = recv(c.fd, buffer_, sizeof buffer_, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
      }
      // sendAll may wait for a slow peer, and this thread's other connections wait with it.
      if (options_.echo && !sendAll(c, buffer_, static_cast<size_t>(n))) return false;
    }
  }

  void serve(int fd) {
    auto at = connections_.find(fd);
    if (at == connections_.end()) return;
    // readSome only reports the end, and the entry is erased here, so its reference stays valid
    // while it runs.
    if (!readSome(at->second)) drop(at->second);
  }

  const ServerOptions& options_;
  TlsContext tls_;
  int epoll_ = -1;
  int listener_ = -1;
  std::unordered_map<int, Connection> connections_;
  char buffer_[64 * 1024];
};

}  // namespace

void runServer(const ServerOptions& options) {
  raiseFdLimit();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < options.threads; ++i) {
    // The loop lives on the heap, as its 64 KiB buffer would weigh on the thread's stack. It keeps
    // a reference to the options, which stay alive because the join below holds the caller.
    threads.emplace_back([&options] { std::make_unique<Loop>(options)->run(); });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace fgload
