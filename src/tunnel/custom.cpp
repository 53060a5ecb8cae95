#include "tunnel/custom.h"

namespace ferrygate {

// Placeholders until the custom settings parser lands.
const std::map<std::string, uint16_t>& cipherSuiteIds() {
  static const std::map<std::string, uint16_t> table;
  return table;
}

MaybeError applyCustom(std::string_view, CustomSettings&) { return std::nullopt; }

}  // namespace ferrygate
