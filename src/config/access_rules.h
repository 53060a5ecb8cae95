// SPDX-License-Identifier: BSD-2-Clause
// config/access_rules.h — the rules of "allow" and "server-allow": which names a verified peer
// certificate must carry, each written "<type>:<text>" and compared exactly, DNS names without ASCII case.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/model.h"

namespace ferrygate {

// Where a rule looks: the subject's common name or organisational unit, or a subject alternative name.
enum class RuleField { commonName, unit, dnsName, uri, email };

struct AccessRule {
  RuleField field = RuleField::commonName;
  std::string text;  // compared byte for byte; a DNS name held in ASCII lower case, as names are compared
};

// The rules of one key (`key` names it in errors). An absent or empty list is no rules: every verified
// certificate passes. An unknown type or an empty text is an error naming the rule.
Result<std::vector<AccessRule>> parseAccessRules(const List<std::string>& rules, std::string_view key);

}  // namespace ferrygate
