// SPDX-License-Identifier: BSD-2-Clause
// Debian's Prometheus server scraping the metrics endpoint on loopback: it accepts what the endpoint serves,
// and a counter reads back through its HTTP query API with the value the traffic gave it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "support/daemon.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/process.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// The value Prometheus's query API gives for `query` (its first result), or nothing yet.
std::optional<double> queried(int port, const std::string& query) {
  const std::optional<std::string> answer = httpGet(port, "/api/v1/query?query=" + query);
  if (!answer) return std::nullopt;
  const nlohmann::json reply = nlohmann::json::parse(*answer, nullptr, false);
  if (reply.is_discarded() || reply.value("status", "") != "success") return std::nullopt;
  const nlohmann::json& results = reply["data"]["result"];
  if (!results.is_array() || results.empty()) return std::nullopt;
  return std::stod(results[0]["value"][1].get<std::string>());
}

TEST(Prometheus, ScrapesTheEndpointAndAnswersQueries) {
  const Result<std::string> prometheus = lookPath("prometheus");
  if (!prometheus) GTEST_SKIP() << "prometheus is not installed";
  Server backend(echoBack);
  const int tunnelPort = freePort();
  const int metricsPort = freePort();
  Json config = configJson({tunnelJson(tunnelPort, backend.port())});
  config["metrics"] = metricsJson(metricsPort);
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(roundTrip(tunnelPort, "twelve bytes"), "twelve bytes");

  TempDir dir;
  const std::string settings = dir.write("prometheus.yml",
                                         "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                         "scrape_configs:\n  - job_name: ferrygate\n    static_configs:\n"
                                         "      - targets: ['127.0.0.1:" +
                                             std::to_string(metricsPort) + "']\n");
  const int webPort = freePort();
  Child server({.args = {"--config.file=" + settings, "--storage.tsdb.path=" + dir.file("data"),
                         "--web.listen-address=127.0.0.1:" + std::to_string(webPort)},
                .program = prometheus.value()});
  // Prometheus sees the three relays' requests once it has scraped a few times.
  const std::string query = "sum(ferrygate_relay_bytes_total%7Bdirection%3D%22client_to_backend%22%7D)";
  EXPECT_TRUE(waitUntil([&] { return queried(webPort, query) == 36.0; }, 30s)) << server.err();
  EXPECT_EQ(queried(webPort, "sum(ferrygate_connections_accepted_total)"), 3.0);
  EXPECT_EQ(queried(webPort, "up%7Bjob%3D%22ferrygate%22%7D"), 1.0) << server.err();
}

}  // namespace
}  // namespace ferrygate::test
