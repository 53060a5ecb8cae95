// SPDX-License-Identifier: BSD-2-Clause
// config/unknown_keys.h — keys of a configuration file that fill no field: where each stood, and the text
// the configuration check reports for it, naming the nearest known key.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace ferrygate {

// One key the decoder skipped because its record has no such field.
struct UnknownKey {
  std::string key;
  std::string where;                    // "tunnel 0 listen", "metrics"; empty at the top level
  long tunnel = -1;                     // the tunnel it stands in, -1 outside any
  std::vector<std::string_view> known;  // the keys of its record
};

// `unknown key "idel-timeout" in tunnel 0 listen (did you mean "idle-timeout"?)`; the question only when
// a known key is near enough to be a slip of the keyboard.
std::string unknownKeyText(const UnknownKey& unknown);

// The known key nearest to `key` by edit distance (letter case ignored, a swap of two neighbours counts as
// one edit), or empty when none is within a few edits.
std::string_view nearestKey(std::string_view key, const std::vector<std::string_view>& known);

}  // namespace ferrygate
