// SPDX-License-Identifier: BSD-2-Clause
// config/key_checks.h — the checks of the optional configuration keys that need more than their JSON
// type: allowed values, keys that need another key. A configuration that fails one is not used.
#pragma once
#include <functional>

#include "base/error.h"
#include "config/model.h"

namespace ferrygate {

// The first optional key of `records` with a value it cannot have, named in the error; none when all fit.
// A configuration without optional keys always passes.
MaybeError checkOptionalKeys(const Config& records);

// Called with each problem in the order checkOptionalKeys looks (the first is its answer), and the number
// of the tunnel it was found in, -1 for the top-level keys; at most one problem per tunnel.
using KeyProblemVisitor = std::function<void(long tunnel, const Error& problem)>;
void forEachKeyProblem(const Config& records, const KeyProblemVisitor& visit);

}  // namespace ferrygate
