// SPDX-License-Identifier: BSD-2-Clause
// tests/support/config_json.h — FerryGate configurations for tests, built as JSON values: a few helpers for
// the common shapes, which a test adjusts like any JSON value (`tunnel["listen"]["custom"] = "..."`) before
// it hands the configuration to a Daemon or writes it with writeConfig.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace ferrygate::test {

// Members keep the order the test gives them, so a written configuration reads as the test built it.
using Json = nlohmann::ordered_json;

// One side of a tunnel: {"address": address, "port": port}.
Json endpointJson(int port, const std::string& address = "127.0.0.1");

// A tunnel between the two sides given.
Json tunnelJson(Json listen, Json connect);
// A plain tunnel from 127.0.0.1:listenPort to 127.0.0.1:backendPort, dialled with a 5 s limit so that no
// test waits long on a backend that does not answer.
Json tunnelJson(int listenPort, int backendPort);

// One entry of a "certs" list: certificate and key file, and the pass phrase when one is given.
Json certJson(const std::string& cert, const std::string& key,
              const std::optional<std::string>& passphrase = std::nullopt);

// A whole configuration: {"tunnels": tunnels}.
Json configJson(std::vector<Json> tunnels);

// Writes `config` as `name` into `dir` and returns the file's path.
std::string writeConfig(const TempDir& dir, const Json& config, const std::string& name = "config.json");

}  // namespace ferrygate::test
