// SPDX-License-Identifier: BSD-2-Clause
#include "support/config_json.h"

namespace ferrygate::test {

// Builds configurations from the inside out: endpoints go into tunnels, tunnels into the "tunnels"
// list, and the finished value is dumped as text into a file in the test's directory.
Json endpointJson(int port, const std::string& address) { return {{"address", address}, {"port", port}}; }

Json tunnelJson(Json listen, Json connect) { return {{"listen", std::move(listen)}, {"connect", std::move(connect)}}; }

Json tunnelJson(int listenPort, int backendPort) {
  Json connect = endpointJson(backendPort);
  connect["timeout"] = 5;
  return tunnelJson(endpointJson(listenPort), std::move(connect));
}

Json certJson(const std::string& cert, const std::string& key, const std::optional<std::string>& passphrase) {
  Json entry = {{"cert", cert}, {"key", key}};
  if (passphrase) entry["passphrase"] = *passphrase;
  return entry;
}

Json configJson(std::vector<Json> tunnels) {
  // Starting from an explicit array keeps the key a list, [], even when no tunnels are given; the
  // loop then keeps their order.
  Json config = {{"tunnels", Json::array()}};
  for (Json& tunnel : tunnels) config["tunnels"].push_back(std::move(tunnel));
  return config;
}

std::string writeConfig(const TempDir& dir, const Json& config, const std::string& name) {
  return dir.write(name, config.dump());
}

}  // namespace ferrygate::test
