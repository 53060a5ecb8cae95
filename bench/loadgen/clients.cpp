// SPDX-License-Identifier: BSD-2-Clause
// bench/loadgen/clients.cpp — the measuring clients: bulk throughput, full handshakes per second, 64-byte
// ping-pong round trips, and a crowd of idle connections.
#include "clients.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proxy/proxy_header.h"

namespace fgload {

namespace {

// One client connection, plain or TLS (handshake done), blocking.
struct Client {
  int fd = -1;
  SSL* ssl = nullptr;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { end(); }

  // `preamble` goes out first, before any TLS byte; with `session`, offers it for resumption.
  bool open(const sockaddr_in& to, TlsContext* tls, std::string_view preamble = {}, SSL_SESSION* session = nullptr,
            const sockaddr_in* from = nullptr) {
    fd = dialTcp(to, from);
    if (fd < 0) return false;
    if (send(fd, preamble.data(), preamble.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(preamble.size())) return false;
    if (!tls) return true;
    ssl = SSL_new(tls->ctx);
    SSL_set_fd(ssl, fd);
    if (session) SSL_set_session(ssl, session);
    return SSL_connect(ssl) == 1;
  }

  bool writeAll(const char* data, size_t size) {
    while (size > 0) {
      const long n = ssl ? SSL_write(ssl, data, static_cast<int>(size)) : send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool readExactly(char* data, size_t size) {
    while (size > 0) {
      const long n = ssl ? SSL_read(ssl, data, static_cast<int>(size)) : recv(fd, data, size, 0);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool roundTrip(char* data, size_t size) { return writeAll(data, size) && readExactly(data, size); }

  void end() {
    if (ssl) SSL_shutdown(ssl);
    SSL_free(ssl);
    if (fd >= 0) close(fd);
    ssl = nullptr;
    fd = -1;
  }
};

// The PROXY header a balancer would send for a client at 192.0.2.1:56324 reaching 127.0.0.1:443.
std::string proxyPreamble(const ClientOptions& options) {
  ferrygate::ProxyAddress client{false, {192, 0, 2, 1}, 56324}, local{false, {127, 0, 0, 1}, 443};
  if (options.proxyHeader == "v1") return ferrygate::writeProxyV1(client, local);
  if (options.proxyHeader == "v2") return ferrygate::writeProxyV2(client, local);
  return {};
}

std::unique_ptr<TlsContext> clientTls(const ClientOptions& options) {
  if (options.tls.empty()) return nullptr;
  auto tls = std::make_unique<TlsContext>();
  makeClientTls(*tls, options.tls, options.resume);
  if (!options.certFile.empty()) useClientCertificate(*tls, options.certFile, options.keyFile);
  if (options.status) SSL_CTX_set_tlsext_status_type(tls->ctx, TLSEXT_STATUSTYPE_ocsp);
  return tls;
}

// The session a thread offers on its next connection: the last one it was given a ticket for.
struct LastSession {
  SSL_SESSION* session = nullptr;
  ~LastSession() { SSL_SESSION_free(session); }
  // After a connection's exchange, which has read the tickets sent after the handshake.
  void keep(SSL* ssl) {
    SSL_SESSION* fresh = SSL_get1_session(ssl);
    if (!fresh || !SSL_SESSION_is_resumable(fresh)) {
      SSL_SESSION_free(fresh);
      return;
    }
    SSL_SESSION_free(session);
    session = fresh;
  }
};

// The loopback addresses a worker connects from with --sources: each worker walks its own share of them.
class SourceCycle {
 public:
  SourceCycle(size_t sources, size_t slot, size_t slots) : sources_(sources), next_(slot), step_(slots) {}
  const sockaddr_in* next() {
    if (sources_ == 0) return nullptr;
    address_ = sockaddr_in{};
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(static_cast<uint32_t>(0x7f000001 + next_ % sources_));
    next_ += step_;
    return &address_;
  }

 private:
  size_t sources_, next_, step_;
  sockaddr_in address_{};
};

}  // namespace

void runBulk(const ClientOptions& options) {
  const Rated bytes =
      runRated(1, options.streams, options.warmup, options.seconds, [&](size_t slot, SharedCounters& counters) {
        auto tls = clientTls(options);
        Client client;
        if (!client.open(options.to, tls.get())) return;
        std::vector<char> chunk(64 * 1024, 'x');
        while (!counters.stop().load(std::memory_order_relaxed)) {
          if (!client.writeAll(chunk.data(), chunk.size())) return;
          counters.at(slot).fetch_add(chunk.size(), std::memory_order_relaxed);
        }
      });
  std::printf("gbit_per_s=%.3f total_gb=%.4f\n", bytes.perSecond * 8 / 1e9, static_cast<double>(bytes.total) / 1e9);
}

void runHandshakes(const ClientOptions& options) {
  SharedCounters failures(options.procs * options.threads);
  SharedCounters resumed(options.procs * options.threads);
  const Rated handshakes = runRated(
      options.procs, options.threads, options.warmup, options.seconds, [&](size_t slot, SharedCounters& counters) {
        auto tls = clientTls(options);
        const std::string preamble = proxyPreamble(options);
        std::vector<char> message(options.size, 'h');
        LastSession last;
        SourceCycle sources(options.sources, slot, options.procs * options.threads);
        while (!counters.stop().load(std::memory_order_relaxed)) {
          Client client;
          // The exchange makes every relay reach its backend: one that meets a client which leaves right after
          // its handshake may never dial at all.
          const bool served =
              client.open(options.to, tls.get(), preamble, options.resume ? last.session : nullptr, sources.next()) &&
              (message.empty() || client.roundTrip(message.data(), message.size()));
          (served ? counters : failures).at(slot).fetch_add(1, std::memory_order_relaxed);
          if (!served || !options.resume) continue;
          if (SSL_session_reused(client.ssl)) resumed.at(slot).fetch_add(1, std::memory_order_relaxed);
          last.keep(client.ssl);
        }
      });
  std::printf("handshakes_per_s=%.1f total=%llu failures=%llu", handshakes.perSecond,
              static_cast<unsigned long long>(handshakes.total), static_cast<unsigned long long>(failures.sum()));
  if (options.resume) std::printf(" resumed=%llu", static_cast<unsigned long long>(resumed.sum()));
  std::printf("\n");
}

void runPingPong(const ClientOptions& options) {
  auto tls = clientTls(options);
  Client client;
  if (!client.open(options.to, tls.get(), proxyPreamble(options))) fail("cannot connect");
  std::vector<char> message(options.size, 'p');
  std::vector<int64_t> rounds;
  rounds.reserve(options.count);
  const size_t warmup = std::min<size_t>(options.count / 10, 1000);
  for (size_t i = 0; i < warmup + options.count; ++i) {
    const int64_t start = nowNs();
    if (!client.roundTrip(message.data(), message.size())) fail("round trip failed");
    if (i >= warmup) rounds.push_back(nowNs() - start);
  }
  std::sort(rounds.begin(), rounds.end());
  auto percentile = [&](double p) {
    return static_cast<double>(rounds[static_cast<size_t>(p * static_cast<double>(rounds.size() - 1))]) / 1e3;
  };
  std::printf("p50_us=%.2f p99_us=%.2f total=%zu\n", percentile(0.50), percentile(0.99), warmup + options.count);
}

void runIdle(const ClientOptions& options) {
  raiseFdLimit();
  const size_t threads = std::max<size_t>(options.threads, 1);
  std::vector<std::vector<std::unique_ptr<Client>>> held(threads);
  std::vector<size_t> failed(threads, 0);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto tls = clientTls(options);
      char message[64] = {};
      for (size_t i = t; i < options.count; i += threads) {
        auto client = std::make_unique<Client>();
        // Each connection carries one exchange before it goes idle, so the relay has used its buffers; a
        // silent one only connects, as a client that never starts its handshake.
        const bool opened = options.silent
                                ? client->open(options.to, nullptr)
                                : client->open(options.to, tls.get()) && client->roundTrip(message, sizeof message);
        if (opened) {
          held[t].push_back(std::move(client));
        } else {
          ++failed[t];
        }
      }
      // The contexts stay alive with the connections until the process ends.
      tls.release();
    });
  }
  for (auto& thread : pool) thread.join();
  size_t open = 0, failures = 0;
  for (size_t t = 0; t < threads; ++t) {
    open += held[t].size();
    failures += failed[t];
  }
  std::printf("ready open=%zu failures=%zu\n", open, failures);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  _exit(0);
}

}  // namespace fgload
