// SPDX-License-Identifier: BSD-2-Clause
#include "config/model.h"

#include "base/format.h"

namespace ferrygate {

// Answers small questions about configuration records: whether a listener limits its clients, and
// the labels of tunnels and routes.
bool judgesClients(const TCPListen& listen) {
  // A list that is present but empty counts; a burst or table size alone does not.
  return listen.SourceAllow || listen.SourceDeny || listen.MaxConnectionsPerClient > 0 ||
         listen.ConnectionsPerSecondPerClient > 0;
}

std::string Tunnel::Name() const {
  return formatText("<%s:%d -> %s:%d>", {Listen.Addr, Listen.Port, shownHost(Connect), shownPort(Connect)});
}

std::string routeLabel(const Tunnel& tunnel, size_t index) {
  const Route& route = tunnel.Routes->at(index);
  return route.Name.empty() ? std::to_string(index) : route.Name;
}

}  // namespace ferrygate
