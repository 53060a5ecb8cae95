// SPDX-License-Identifier: BSD-2-Clause
#include "config/model.h"

#include "base/format.h"

namespace ferrygate {

std::string Tunnel::Name() const {
  return formatText("<%s:%d -> %s:%d>", {Listen.Addr, Listen.Port, Connect.Addr, Connect.Port});
}

}  // namespace ferrygate
