// SPDX-License-Identifier: BSD-2-Clause
// routes/tunnel_routes.h — a tunnel's routes as its connections use them, built once per start or reload:
// the table that chooses, and for each route the backend it dials, with that side's TLS settings, the
// features that write to it first and the route's own "allow" rules.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/backend_set.h"
#include "config/access_rules.h"
#include "config/model.h"
#include "hooks/connection_hooks.h"
#include "routes/route_table.h"

namespace ferrygate {

class ClientTls;

// Where a client goes: one connect side and what dialling it needs; the dial reads it through here.
struct BackendPlan {
  const TCPConnect* connect = nullptr;
  const BackendSet* backends = nullptr;     // "backends": dialled in place of the side's own address
  ClientTls* clientTls = nullptr;           // none for a plain backend
  const TunnelFeatures* writers = nullptr;  // whose beforeBackendWrite steps run before the relay
  bool writesFirst = false;                 // one of them writes
};

struct RunningRoute {
  std::string label;                     // "name", else the index as written
  std::shared_ptr<const Tunnel> record;  // the tunnel's listen address with the route's connect side
  std::shared_ptr<ClientTls> clientTls;
  std::shared_ptr<const BackendSet> backends;  // none without "backends"
  TunnelFeatures writers;                      // the features of the route's own connect side
  bool writesFirst = false;
  std::vector<AccessRule> allow;

  BackendPlan plan() const { return {&record->Connect, backends.get(), clientTls.get(), &writers, writesFirst}; }
};

struct TunnelRoutes {
  RouteTable table;
  std::vector<RunningRoute> routes;
  bool hasDefault = false;  // the tunnel's own connect side takes what no route takes
};

}  // namespace ferrygate
