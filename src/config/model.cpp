// SPDX-License-Identifier: BSD-2-Clause
#include "config/model.h"

#include "base/format.h"

namespace ferrygate {

std::string Tunnel::Name() const {
  return formatText("<%s:%d -> %s:%d>", {Listen.Addr, Listen.Port, Connect.Addr, Connect.Port});
}

std::string routeLabel(const Tunnel& tunnel, size_t index) {
  const Route& route = tunnel.Routes->at(index);
  return route.Name.empty() ? std::to_string(index) : route.Name;
}

}  // namespace ferrygate
