// SPDX-License-Identifier: BSD-2-Clause
// tests/support/metrics_scrape.h — reading the daemon's metrics endpoint in tests: a raw HTTP exchange over
// loopback, and the value of one series of an exposition text.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "support/config_json.h"
#include "support/daemon.h"
#include "support/net.h"

namespace ferrygate::test {

// The "metrics" key of a configuration: the endpoint on 127.0.0.1:port.
Json metricsJson(int port);

// Sends `request` to 127.0.0.1:port and returns all that comes back until the endpoint closes.
std::string httpExchange(int port, const std::string& request);
// The body of GET `path`, or nothing when the answer is not 200.
std::optional<std::string> httpGet(int port, const std::string& path = "/metrics");

// The value of the sample written exactly as `series` (name and labels as the page writes them, e.g.
// `ferrygate_connections_active{tunnel="<...>"}`); nothing when the page has no such line.
std::optional<double> sampleValue(const std::string& page, const std::string& series);

// The label of the loopback tunnel from listenPort to backendPort, as names and series show it.
std::string tunnelLabel(int listenPort, int backendPort);

// A daemon with the metrics endpoint on a port of its own, in front of the tunnels given.
struct Metered {
  int metricsPort = freePort();
  Daemon daemon;

  explicit Metered(std::vector<Json> tunnels) : daemon(withMetrics(std::move(tunnels), metricsPort)) {}
  static Json withMetrics(std::vector<Json> tunnels, int port);
  std::string page() { return httpGet(metricsPort).value_or(""); }
  // Waits until the series shows `value`: counters move on the workers a little after the peers see the bytes.
  bool reaches(const std::string& name, double value);
};

// `name{tunnel="label",more}`: a series of one tunnel, the further labels written as given ("side=\"listen\"").
std::string series(const std::string& name, const std::string& tunnelLabel, const std::string& more = "");

}  // namespace ferrygate::test
