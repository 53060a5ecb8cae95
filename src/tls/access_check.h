// SPDX-License-Identifier: BSD-2-Clause
// tls/access_check.h — judges a verified peer certificate by the access rules of its tunnel side
// ("allow" on the listener, "server-allow" on the backend's side).
#pragma once
#include <openssl/x509.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "config/access_rules.h"

namespace ferrygate {

// True when no rules are given, or when the certificate carries the text of one rule in the rule's field:
// as every one of its subject common names, as one organisational unit, or as a subject alternative name of
// the rule's type (DNS names in any ASCII case, the others exactly).
bool certificateAllowed(X509* cert, const std::vector<AccessRule>& rules);

// The index of the first of `rules` the certificate matches, as certificateAllowed judges it; none when it
// matches none (or there are none).
std::optional<size_t> admittingRule(X509* cert, const std::vector<AccessRule>& rules);

}  // namespace ferrygate
