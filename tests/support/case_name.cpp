#include "support/case_name.h"

#include <cctype>

namespace ferrygate::test {

std::string CaseName(std::string_view text) {
  std::string name;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "_" : name;
}

std::string CaseName(size_t index, std::string_view hint) {
  // A short hint keeps the listing readable; the index alone keeps names apart.
  const std::string shown = CaseName(hint.substr(0, 40));
  return std::to_string(index) + (shown == "_" ? "" : "_" + shown);
}

}  // namespace ferrygate::test
