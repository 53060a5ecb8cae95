// tunnel/custom.h — the custom TLS settings text of a tunnel side ("minVersion: tls1.2; nextProtos: h2"):
// parsed into CustomSettings, which the TLS context builders then apply.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrygate {

// The fields the custom text may set; unset fields keep each side's defaults.
struct CustomSettings {
  uint16_t minVersion = 0;  // 0: the side's default (TLS 1.0 listening, TLS 1.2 dialling)
  uint16_t maxVersion = 0;  // 0: TLS 1.3
  std::optional<std::vector<std::string>> nextProtos;       // ALPN, in order
  std::optional<std::vector<uint16_t>> cipherSuites;        // IANA ids, TLS 1.0-1.2 only
  std::optional<std::vector<uint16_t>> curvePreferences;    // IANA named-group ids
  bool sessionTicketsDisabled = false;
  bool dynamicRecordSizingDisabled = false;
};

// Lower-case suite name to IANA id, filled once at start-up.
const std::map<std::string, uint16_t>& cipherSuiteIds();

// Applies the entries of `text` from left to right; returns the first invalid entry's error.
MaybeError applyCustom(std::string_view text, CustomSettings& settings);

}  // namespace ferrygate
