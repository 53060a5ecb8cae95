// SPDX-License-Identifier: BSD-2-Clause
// config/tls_posture.h — for the configuration check: the TLS settings of a tunnel that the specified
// defaults allow for old peers but that weaken it, each with the custom setting that removes it.
#pragma once
#include <string>
#include <vector>

#include "config/model.h"

namespace ferrygate {

// One text per weakness of `tunnel`: a TLS listener that accepts TLS 1.0 or 1.1, CBC or SHA-1 suites named
// in "cipherSuites" on either side, a TLS backend whose certificate is not verified. Custom texts that do not
// parse are left to the start's own check.
std::vector<std::string> weakTlsSettings(const Tunnel& tunnel);

}  // namespace ferrygate
