// SPDX-License-Identifier: BSD-2-Clause
#include "common.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <thread>

namespace fgload {

// A name followed by another "--" word, or by nothing, is a flag and gets "1": "--echo --port
// 9000" yields echo=1 and port=9000. A repeated name keeps its last value.
Args::Args(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (!word.starts_with("--")) fail("unexpected argument " + std::string(word));
    std::string& value = values_[std::string(word.substr(2))];
    const bool valued = i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--");
    value = valued ? argv[++i] : "1";
  }
}

std::string Args::text(const std::string& name, const std::string& fallback) const {
  auto at = values_.find(name);
  return at == values_.end() ? fallback : at->second;
}

// The fallback covers only an absent name; a bare flag reads as 1.
long Args::number(const std::string& name, long fallback) const {
  return has(name) ? std::strtol(text(name).c_str(), nullptr, 10) : fallback;
}

double Args::real(const std::string& name, double fallback) const {
  return has(name) ? std::strtod(text(name).c_str(), nullptr) : fallback;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "fgload: %s\n", what.c_str());
  std::exit(2);
}

int64_t nowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleepSeconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

sockaddr_in parseEndpoint(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) fail("endpoint needs host:port: " + text);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) != 1) fail("bad IPv4 host: " + text);
  return address;
}

int dialTcp(const sockaddr_in& to, const sockaddr_in* from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (from && bind(fd, reinterpret_cast<const sockaddr*>(from), sizeof *from) != 0) {
    close(fd);
    return -1;
  }
  // A stalled peer must not keep a worker from seeing the end of the run.
  const timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void raiseFdLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Raising the hard limit needs privilege. If the request for 1048576 is refused, nothing has
  // changed yet, and the soft limit is raised to the existing hard one instead.
  rlimit wanted{1 << 20, 1 << 20};
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The SSL_CTX was created inside the library context, so it has to go first. Both calls accept
// null, as in a context that was never filled.
TlsContext::~TlsContext() {
  SSL_CTX_free(ctx);
  OSSL_LIB_CTX_free(lib);
}

namespace {

void newContext(TlsContext& tls, const SSL_METHOD* method) {
  tls.lib = OSSL_LIB_CTX_new();
  tls.ctx = SSL_CTX_new_ex(tls.lib, nullptr, method);
  if (!tls.ctx) fail("SSL_CTX_new_ex");
}

}  // namespace

void makeClientTls(TlsContext& tls, const std::string& version, bool tickets) {
  newContext(tls, TLS_client_method());
  const int wanted = version == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(tls.ctx, wanted);
  SSL_CTX_set_max_proto_version(tls.ctx, wanted);
  SSL_CTX_set_ciphersuites(tls.ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set_cipher_list(tls.ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256");
  // The key exchange the report names (X25519, the key share offered), whatever the machine's OpenSSL
  // configuration puts first: one that put P-384 first made every relay's handshake a P-384 one, four times
  // the work. P-256 stays listed, as TLS 1.2 accepts an ECDSA certificate only on a curve the client names.
  if (SSL_CTX_set1_groups_list(tls.ctx, "X25519:P-256") != 1) fail("SSL_CTX_set1_groups_list");
  SSL_CTX_set_session_cache_mode(tls.ctx, SSL_SESS_CACHE_OFF);
  if (!tickets) SSL_CTX_set_options(tls.ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(tls.ctx, SSL_VERIFY_NONE, nullptr);
}

void useClientCertificate(TlsContext& tls, const std::string& certFile, const std::string& keyFile) {
  if (SSL_CTX_use_certificate_chain_file(tls.ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls.ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail("cannot load " + certFile + " / " + keyFile);
  }
}

void makeServerTls(TlsContext& tls, const std::string& certFile, const std::string& keyFile) {
  newContext(tls, TLS_server_method());
  // The certificate is loaded first so that OpenSSL can check the key against it; a mismatched
  // pair fails here.
  if (SSL_CTX_use_certificate_chain_file(tls.ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls.ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail("cannot load " + certFile + " / " + keyFile);
  }
}

// Value 0 is the stop flag and the slots follow it, so 6 workers need 7 values. MAP_SHARED lets
// the parent see what forked children add; with a private mapping it would read zeros. Anonymous
// memory starts zeroed, which gives the counters their initial value.
SharedCounters::SharedCounters(size_t slots) : slots_(slots) {
  void* memory = mmap(nullptr, (slots + 1) * sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) fail("mmap");
  values_ = static_cast<std::atomic<uint64_t>*>(memory);
}

uint64_t SharedCounters::sum() const {
  uint64_t total = 0;
  // Starts at 1 to leave out the stop flag. Workers may still be counting, so the total is not a
  // snapshot of one instant.
  for (size_t i = 1; i <= slots_; ++i) total += values_[i].load(std::memory_order_relaxed);
  return total;
}

}  // namespace fgload
