// SPDX-License-Identifier: BSD-2-Clause
// A long run of random data through every kind of tunnel, with many connections at once, each byte checked
// by a checksum at the far end. Runs only with FERRYGATE_SOAK=1 (for FERRYGATE_SOAK_SECONDS, default 180).
//
// One daemon holds six tunnels chained so that a plain test client reaches a plain echo backend by four
// routes: plain -> plain; plain -> plain twice (both relays splice, net/pipe_pool.h); plain -> TLS, then
// TLS -> plain; plain -> TLS, TLS -> TLS, then TLS -> plain.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "support/backend_pki.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/pool_server.h"
#include "support/proc_stats.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

constexpr int kParallel = 24;
constexpr size_t kLargest = 4 << 20;

int soakSeconds() {
  const char* seconds = std::getenv("FERRYGATE_SOAK_SECONDS");
  return seconds != nullptr && std::atoi(seconds) > 0 ? std::atoi(seconds) : 180;
}

struct Totals {
  std::atomic<uint64_t> bytes{0};  // counted once per direction that arrived intact
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> halfClosed{0};
  std::atomic<uint64_t> errors{0};
};

// One connection: `data` goes out while the echo comes back. A half-closed request ends its sending and
// reads to the end; otherwise the client reads exactly what it sent and closes.
bool exchange(int port, const std::string& data, bool halfClose) {
  Conn conn = Conn::dial("127.0.0.1", port);
  if (!conn.valid()) return false;
  bool sent = false;
  std::thread sender([&] {
    sent = conn.sendAll(data);
    if (halfClose) conn.shutdownSend();
  });
  const std::string answer = halfClose ? conn.readAll() : conn.readExactly(data.size());
  sender.join();
  return sent && answer.size() == data.size() && checksum(answer) == checksum(data);
}

TEST(Soak, RandomDataThroughEveryKindOfTunnelArrivesIntact) {
  const char* flag = std::getenv("FERRYGATE_SOAK");
  if (flag == nullptr || std::string(flag) != "1") GTEST_SKIP() << "set FERRYGATE_SOAK=1 to run the soak test";

  BackendPki pki;
  PoolServer echo(echoBack, kParallel + 8);
  const int plain = freePort(), plainTwice = freePort(), tlsOut = freePort(), tlsIn = freePort(), bridge = freePort(),
            tlsTwice = freePort();
  const Json certs = Json::array({certJson(pki.file("served-leaf.pem"), pki["leaf"].key)});
  auto tunnel = [&](int listenPort, bool listenTls, int connectPort, bool connectTls) {
    Json connect = endpointJson(connectPort);
    connect["timeout"] = 10;
    if (connectTls) connect.update({{"tls", true}, {"ca", {pki["rootA"].cert}}, {"server-name", "a.test"}});
    Json t = tunnelJson(endpointJson(listenPort), std::move(connect));
    if (listenTls) t["listen"]["certs"] = certs;
    return t;
  };
  const Json config = configJson({tunnel(plain, false, echo.port(), false), tunnel(plainTwice, false, plain, false),
                                  tunnel(tlsOut, false, tlsIn, true), tunnel(tlsIn, true, echo.port(), false),
                                  tunnel(bridge, true, tlsIn, true), tunnel(tlsTwice, false, bridge, true)});
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const int routes[] = {plain, plainTwice, tlsOut, tlsTwice};

  // One pool of random bytes; each connection sends a slice of it at a random offset.
  const std::string pool = randomBytes(2 * kLargest, 99);
  Totals totals;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(soakSeconds());
  std::vector<std::thread> clients;
  for (int i = 0; i < kParallel; ++i) {
    clients.emplace_back([&, i] {
      std::mt19937_64 random(1000 + i);
      while (std::chrono::steady_clock::now() < end) {
        // Sizes spread over every scale from one byte to 4 MiB.
        const size_t size = std::min<size_t>(kLargest, size_t{1} << (random() % 23)) + random() % 1024;
        const std::string data = pool.substr(random() % kLargest, std::min(size, kLargest));
        const bool halfClose = random() % 2 == 0;
        const bool intact = exchange(routes[random() % std::size(routes)], data, halfClose);
        ++totals.connections;
        totals.halfClosed += halfClose;
        if (intact) {
          totals.bytes += 2 * data.size();
        } else {
          ++totals.errors;
        }
      }
    });
  }
  for (auto& client : clients) client.join();

  std::cerr << "soak: " << soakSeconds() << " s, " << totals.connections << " connections (" << totals.halfClosed
            << " half-closed), " << totals.bytes << " bytes checked, " << totals.errors << " errors, daemon "
            << openDescriptors(daemon.child().pid()).value_or(-1) << " descriptors, "
            << residentKiB(daemon.child().pid()).value_or(-1) << " KiB resident\n";
  EXPECT_EQ(totals.errors, 0u) << daemon.err();
  EXPECT_GT(totals.connections, 0u);
  EXPECT_EQ(count(daemon.err(), "WARNING"), 0u) << daemon.err();
}

}  // namespace
}  // namespace ferrygate::test
