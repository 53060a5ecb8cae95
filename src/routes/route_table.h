// SPDX-License-Identifier: BSD-2-Clause
// routes/route_table.h — which route of a tunnel takes a client, by the server name and ALPN protocols of
// its hello. Exact names are found by hash and wildcards by the domain after their first label, so the
// choice costs the same with a thousand routes as with one.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/model.h"

namespace ferrygate {

class RouteTable {
 public:
  RouteTable() = default;
  // The routes' "sni" and "alpn" lists, as the configuration check passed them.
  explicit RouteTable(const std::vector<Route>& routes);

  // The first route in written order whose names take `serverName` (case ignored; "*.example.org" takes
  // one label before "example.org") and whose protocols take one of `protocols` (the protocol the listener
  // selected, or the client's offered list); a route without "sni" takes every name, one without "alpn"
  // every protocol, and none.
  std::optional<size_t> match(std::string_view serverName, std::span<const std::string_view> protocols) const;
  // Whether a route may take `serverName` with some protocol.
  bool mayTake(std::string_view serverName) const;

 private:
  // The routes that name `serverName` exactly, by a wildcard, or take every name, each in written order.
  std::vector<const std::vector<size_t>*> candidates(const std::string& lowered) const;

  std::unordered_map<std::string, std::vector<size_t>> exact_;
  std::unordered_map<std::string, std::vector<size_t>> wildcard_;  // by the domain after "*."
  std::vector<size_t> anyName_;
  std::vector<std::vector<std::string>> protocols_;  // each route's "alpn"; empty: every protocol
};

}  // namespace ferrygate
