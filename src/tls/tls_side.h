// SPDX-License-Identifier: BSD-2-Clause
// tls/tls_side.h — the two sides of a tunnel that can speak TLS.
#pragma once
#include <cstddef>

namespace ferrygate {

// Also an index: the listen side's counters come first.
enum class TlsSide : size_t { listen, connect };

}  // namespace ferrygate
