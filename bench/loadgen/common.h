// SPDX-License-Identifier: BSD-2-Clause
// bench/loadgen/common.h — shared pieces of the benchmark load generator: command-line values, loopback
// sockets, per-thread OpenSSL contexts, shared counters sampled across forked processes, and the clock.
#pragma once
#include <netinet/in.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace fgload {

// "--name value" pairs after the mode word.
class Args {
 public:
  Args(int argc, char** argv, int first);
  std::string text(const std::string& name, const std::string& fallback = "") const;
  long number(const std::string& name, long fallback) const;
  double real(const std::string& name, double fallback) const;
  bool has(const std::string& name) const { return values_.count(name) != 0; }

 private:
  std::map<std::string, std::string> values_;
};

[[noreturn]] void fail(const std::string& what);

// Monotonic time in nanoseconds.
int64_t nowNs();

// "host:port" with an IPv4 host.
sockaddr_in parseEndpoint(const std::string& text);
// A connected blocking socket with Nagle off, from the local address `from` when given (any port), or -1.
int dialTcp(const sockaddr_in& to, const sockaddr_in* from = nullptr);
// Raises the descriptor limit as far as the hard limit (and the hard limit too when allowed).
void raiseFdLimit();

// One OpenSSL library context with its own SSL_CTX, so threads never share OpenSSL's context locks.
struct TlsContext {
  OSSL_LIB_CTX* lib = nullptr;
  SSL_CTX* ctx = nullptr;
  ~TlsContext();
};

// Client settings: full handshakes only (no session cache, no tickets) unless `tickets`, no verification,
// `version` "1.2" or "1.3" as the only version offered, AES-128-GCM only.
void makeClientTls(TlsContext& tls, const std::string& version, bool tickets = false);
// The client certificate and key a client presents when the server asks for one.
void useClientCertificate(TlsContext& tls, const std::string& certFile, const std::string& keyFile);
// Server settings with the certificate chain and key from PEM files.
void makeServerTls(TlsContext& tls, const std::string& certFile, const std::string& keyFile);

// Counters in memory shared with forked children: one slot per worker, summed by the parent.
struct SharedCounters {
  explicit SharedCounters(size_t slots);
  std::atomic<uint64_t>& at(size_t slot) { return values_[slot + 1]; }
  std::atomic<uint64_t>& stop() { return values_[0]; }
  uint64_t sum() const;

 private:
  std::atomic<uint64_t>* values_;
  size_t slots_;
};

// A timed run's result: the rate between the warm-up and the end, and everything counted from start to end.
struct Rated {
  double perSecond = 0;
  uint64_t total = 0;
};

// Runs `procs` forked processes of `threads` threads each; worker(slot, counters) adds to its slot until
// counters.stop() is set. The rate is of the `seconds` after `warmup`.
template <typename Worker>
Rated runRated(size_t procs, size_t threads, double warmup, double seconds, Worker worker);

}  // namespace fgload

#include "common_rated.h"
