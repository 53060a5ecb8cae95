// SPDX-License-Identifier: BSD-2-Clause
#include "support/case_name.h"

#include <cctype>
#include <cstring>

namespace ferrygate::test {

// Turns free text into names made of letters, digits and underscores, as gtest wants them; the
// indexed overloads pass their hint through here. "TLS 1.2!" becomes "TLS_1_2".
std::string caseName(std::string_view text) {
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

std::string caseName(size_t index, std::string_view hint) {
  // A short hint keeps the listing readable; the index alone keeps names apart.
  const std::string shown = caseName(hint.substr(0, 40));
  // A lone "_" means the hint held nothing usable: index 7 then gives "7", not "7__".
  return std::to_string(index) + (shown == "_" ? "" : "_" + shown);
}

std::string caseName(size_t index, const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return caseName(index, joined);
}

std::string BySignal::operator()(const testing::TestParamInfo<int>& info) const {
  // Null for a number that has no signal name; the case is then named by the number.
  const char* abbreviation = sigabbrev_np(info.param);
  return abbreviation ? std::string("SIG") + abbreviation : std::to_string(info.param);
}

}  // namespace ferrygate::test
