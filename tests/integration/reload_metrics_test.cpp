// SPDX-License-Identifier: BSD-2-Clause
// Reloads of a daemon with the metrics endpoint: relays open across any number of reloads count their end
// into counters that stay alive and shown, and a kept tunnel's counts go on instead of starting from zero.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/certs.h"
#include "support/config_json.h"
#include "support/daemon.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/proc_stats.h"
#include "support/reload_peer.h"
#include "support/stream_peer.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

// A plain and a TLS tunnel to one echo backend, counted.
struct MeteredPair {
  Server echo{echoBack};
  int plainPort = freePort(), tlsPort = freePort();
  Metered metered{tunnels()};

  std::vector<Json> tunnels() const {
    Json tls = endpointJson(tlsPort);
    tls["certs"] = Json::array({certJson(localhostCert().cert, localhostCert().key)});
    return {tunnelJson(plainPort, echo.port()), tunnelJson(tls, endpointJson(echo.port()))};
  }
  std::string plain() const { return tunnelLabel(plainPort, echo.port()); }
  std::string tls() const { return tunnelLabel(tlsPort, echo.port()); }
};

// One relay of the TLS tunnel held open by a client of its own.
struct HeldTls {
  Conn conn;
  SslContext context = testClientContext();
  std::unique_ptr<StreamPeer> peer;
  explicit HeldTls(int port) : conn(Conn::dial("127.0.0.1", port)) {
    peer = std::make_unique<StreamPeer>(conn, context.get(), false);
  }
};

TEST(ReloadMetrics, RelaysOpenAcrossAReloadStormCountIntoTheCountersScrapesShow) {
  MeteredPair pair;
  Daemon& daemon = pair.metered.daemon;
  ASSERT_TRUE(daemon.started()) << daemon.err();
  std::vector<Conn> heldPlain;
  std::vector<std::unique_ptr<HeldTls>> heldTls;
  for (int i = 0; i < 3; ++i) heldPlain.push_back(Conn::dial("127.0.0.1", pair.plainPort));
  for (int i = 0; i < 2; ++i) heldTls.push_back(std::make_unique<HeldTls>(pair.tlsPort));
  for (auto& held : heldTls) ASSERT_TRUE(held->peer->ready());
  ASSERT_TRUE(pair.metered.reaches(series("connections_active", pair.plain()), 3)) << pair.metered.page();

  // Short relays through both tunnels all through the storm; the cap stops them even if it never ends.
  std::atomic<bool> stormOver{false};
  std::atomic<int> plainMade{0}, tlsMade{0}, failures{0};
  std::thread load([&] {
    for (int round = 0; round < 3000 && !stormOver; ++round) {
      ++plainMade;
      failures += roundTrip(pair.plainPort, "ping") != "ping";
      ++tlsMade;
      failures += echoOverTls(pair.tlsPort, "ping").empty();
    }
  });
  const int kReloads = sanitized() ? 6 : 25;
  for (int i = 1; i <= kReloads; ++i) ASSERT_TRUE(reloadAndWait(daemon, i)) << daemon.err();
  stormOver = true;
  load.join();
  EXPECT_EQ(failures, 0);

  // The relays held since before the first reload are still counted as active, and counted when they end.
  EXPECT_TRUE(pair.metered.reaches(series("connections_active", pair.plain()), 3)) << pair.metered.page();
  EXPECT_TRUE(pair.metered.reaches(series("connections_active", pair.tls()), 2)) << pair.metered.page();
  for (Conn& conn : heldPlain) {
    ASSERT_TRUE(conn.sendAll("held"));
    conn.shutdownSend();
    EXPECT_EQ(conn.readAll(), "held");
  }
  for (auto& held : heldTls) {
    ASSERT_TRUE(held->peer->send("held"));
    EXPECT_EQ(held->peer->receive(4), "held");
    held->peer->end(Ending::clean);
    held->peer->receiveAll();
  }
  heldPlain.clear();
  heldTls.clear();
  EXPECT_TRUE(pair.metered.reaches(series("connections_active", pair.plain()), 0)) << pair.metered.page();
  EXPECT_TRUE(pair.metered.reaches(series("connections_active", pair.tls()), 0)) << pair.metered.page();
  const std::string page = pair.metered.page();
  EXPECT_EQ(sampleValue(page, series("connections_accepted_total", pair.plain())), plainMade + 3) << page;
  EXPECT_EQ(sampleValue(page, series("connections_accepted_total", pair.tls())), tlsMade + 2) << page;
  // Four bytes each way of every relay, the held ones' included.
  EXPECT_EQ(sampleValue(page, series("relay_bytes_total", pair.plain(), "direction=\"client_to_backend\"")),
            4.0 * (plainMade + 3))
      << page;
  EXPECT_EQ(sampleValue(page, series("tls_handshakes_total", pair.tls(), "side=\"listen\"")), tlsMade + 2) << page;
  EXPECT_EQ(count(daemon.err(), kReloaded), static_cast<size_t>(kReloads)) << daemon.err();
}

}  // namespace
}  // namespace ferrygate::test
