// SPDX-License-Identifier: BSD-2-Clause
// config/custom.h — the custom TLS settings text of a tunnel side ("minVersion: tls1.2; nextProtos: h2"):
// parsed into CustomSettings, which the TLS context builders then apply.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrygate {

// The fields the custom text may set; unset fields keep each side's defaults.
struct CustomSettings {
  uint16_t minVersion = 0;  // 0: the side's default (TLS 1.0 listening, TLS 1.2 dialling); else 0x0300..0x0304
  uint16_t maxVersion = 0;  // 0: TLS 1.3
  std::optional<std::vector<std::string>> nextProtos;     // ALPN, in order; empty names stay
  std::optional<std::vector<uint16_t>> cipherSuites;      // IANA ids, TLS 1.0-1.2 only, repeats kept
  std::optional<std::vector<uint16_t>> curvePreferences;  // IANA named-group ids, repeats kept
  bool sessionTicketsDisabled = false;
  bool dynamicRecordSizingDisabled = false;
};

struct CipherSuiteName {
  std::string name;  // lower case, key exchange and cipher joined by "-"
  uint16_t id;       // IANA cipher-suite id
};

// The suite names the custom text accepts, in the order the table is filled at start-up.
const std::vector<CipherSuiteName>& cipherSuiteIds();
// The id of a lower-case suite name, or none.
std::optional<uint16_t> cipherSuiteId(std::string_view name);

// Applies the entries of `text` from left to right; returns the first invalid entry's error. Entries before
// it have already changed `settings`.
MaybeError applyCustom(std::string_view text, CustomSettings& settings);

}  // namespace ferrygate
