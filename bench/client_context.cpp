// SPDX-License-Identifier: BSD-2-Clause
// bench/client_context.cpp — what a backend TLS context costs when it is built per client instead of once per
// tunnel: a client SSL_CTX with the system's trusted roots, the context alone, and SSL_new on a shared context.
// Build and run:  c++ -O2 bench/client_context.cpp -o build/client_context -lssl -lcrypto && build/client_context
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr int kRounds = 200;

template <typename Step>
double microsecondsPerRound(Step step) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) step();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

}  // namespace

int main() {
  const double withRoots = microsecondsPerRound([] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_free(ctx);
  });
  const double contextAlone = microsecondsPerRound([] { SSL_CTX_free(SSL_CTX_new(TLS_client_method())); });
  SSL_CTX* shared = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_default_verify_paths(shared);
  const double connection = microsecondsPerRound([shared] { SSL_free(SSL_new(shared)); });
  SSL_CTX_free(shared);
  std::printf(
      "per client: context with system roots %.0f us, context alone %.0f us; SSL_new on the tunnel's "
      "context %.1f us\n",
      withRoots, contextAlone, connection);
}
