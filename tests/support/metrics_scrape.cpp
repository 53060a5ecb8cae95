// SPDX-License-Identifier: BSD-2-Clause
#include "support/metrics_scrape.h"

#include <sstream>

#include "support/net.h"
#include "support/wait.h"

namespace ferrygate::test {

// Fetches the metrics page over a fresh connection for each request and picks single samples out
// of its text. The series and label helpers build the exact strings that the lookup compares with
// the start of a line.
Json metricsJson(int port) { return {{"address", "127.0.0.1"}, {"port", port}}; }

std::string httpExchange(int port, const std::string& request) {
  Conn conn = Conn::dial("127.0.0.1", port);
  if (!conn.valid() || !conn.sendAll(request)) return "";
  return conn.readAll();
}

std::optional<std::string> httpGet(int port, const std::string& path) {
  // "Connection: close" matters because the exchange reads until the peer closes; a connection
  // kept alive would hold it up.
  const std::string answer =
      httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const size_t bodyAt = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || bodyAt == std::string::npos) return std::nullopt;
  return answer.substr(bodyAt + 4);
}

std::optional<double> sampleValue(const std::string& page, const std::string& series) {
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    // The blank after the series must match too, so "x_total" does not pick up a line starting
    // "x_total_more"; the size check comes first to keep that index in range.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

std::string series(const std::string& name, const std::string& tunnelLabel, const std::string& more) {
  return "ferrygate_" + name + "{tunnel=\"" + tunnelLabel + "\"" + (more.empty() ? "" : "," + more) + "}";
}

std::string tunnelLabel(int listenPort, int backendPort) {
  return "<127.0.0.1:" + std::to_string(listenPort) + " -> 127.0.0.1:" + std::to_string(backendPort) + ">";
}

Json Metered::withMetrics(std::vector<Json> tunnels, int port) {
  Json config = configJson(std::move(tunnels));
  config["metrics"] = metricsJson(port);
  return config;
}

bool Metered::reaches(const std::string& name, double value) {
  // Fetches a new page for each try. A failed fetch or a missing series gives an empty optional,
  // which equals no number, so the wait goes on.
  return waitUntil([&] { return sampleValue(page(), name) == value; });
}

}  // namespace ferrygate::test
