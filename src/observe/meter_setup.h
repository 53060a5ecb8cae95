// SPDX-License-Identifier: BSD-2-Clause
// observe/meter_setup.h — a tunnel's meters as it starts: its counters, registered for the scrapes, and the
// certificates it loaded, with their subjects and expiry times.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "config/model.h"
#include "observe/meters.h"

namespace ferrygate {

// The leaf of every "certs" entry and every CA certificate of both sides, in the order of the
// configuration; texts that hold no certificate add nothing.
std::vector<CertificateExpiry> loadedCertificates(const Tunnel& record);

// The meters of a starting tunnel, with a slot for each of `workers`. Reads the certificate texts, so it
// runs before they are wiped. Scrapes see them once they are added to meterRegistry, when the tunnel's
// settings are put to use.
std::shared_ptr<TunnelMeters> startTunnelMeters(const Tunnel& record, size_t workers);

}  // namespace ferrygate
