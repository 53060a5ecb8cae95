// SPDX-License-Identifier: BSD-2-Clause
#include "config/access_rules.h"

#include <utility>

#include "base/text.h"

namespace ferrygate {

namespace {

// No prefix is the beginning of another, so their order does not matter. Case counts: "CN:x" is an
// unknown type.
constexpr std::pair<std::string_view, RuleField> kPrefixes[] = {{"cn:", RuleField::commonName},
                                                                {"ou:", RuleField::unit},
                                                                {"dns:", RuleField::dnsName},
                                                                {"uri:", RuleField::uri},
                                                                {"email:", RuleField::email}};

Error ruleError(std::string_view key, const std::string& rule, std::string_view problem) {
  return Error{"\"" + std::string(key) + "\" rule \"" + rule + "\" " + std::string(problem)};
}

}  // namespace

Result<std::vector<AccessRule>> parseAccessRules(const List<std::string>& rules, std::string_view key) {
  std::vector<AccessRule> parsed;
  if (!rules) return parsed;
  for (const std::string& rule : *rules) {
    bool known = false;
    for (const auto& [prefix, field] : kPrefixes) {
      if (!rule.starts_with(prefix)) continue;
      if (rule.size() == prefix.size()) return ruleError(key, rule, "has nothing to compare");
      std::string text = rule.substr(prefix.size());
      parsed.push_back({field, field == RuleField::dnsName ? toLowerAscii(text) : std::move(text)});
      known = true;
      break;
    }
    if (!known) return ruleError(key, rule, "has an unknown type (cn:, ou:, dns:, uri: or email: expected)");
  }
  return parsed;
}

}  // namespace ferrygate
