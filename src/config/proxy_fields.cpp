// SPDX-License-Identifier: BSD-2-Clause
#include "config/proxy_fields.h"

#include <string_view>
#include <utility>

namespace ferrygate {

namespace {

// Turns the list's words into flags through one table that pairs each word with a pointer to the
// member it sets, so a new word needs a row here, a flag in the struct and a mention in the error
// text.
constexpr std::pair<std::string_view, bool ProxyFields::*> kWords[] = {{"uri-san", &ProxyFields::uriSans},
                                                                       {"dns-san", &ProxyFields::dnsSans},
                                                                       {"sha256", &ProxyFields::sha256},
                                                                       {"cert", &ProxyFields::cert},
                                                                       {"allow-rule", &ProxyFields::allowRule}};

}  // namespace

Result<ProxyFields> parseProxyFields(const List<std::string>& words) {
  ProxyFields fields;
  if (!words) return fields;
  for (const std::string& word : *words) {
    bool known = false;
    for (const auto& [name, field] : kWords) {
      if (word != name) continue;
      fields.*field = true;
      known = true;
    }
    // The first unknown word ends the parse with an error, and the flags set by earlier words are
    // dropped with `fields`.
    if (!known)
      return Error{"\"proxy-tlvs\" field \"" + word +
                   "\" is unknown (uri-san, dns-san, sha256, cert or allow-rule expected)"};
  }
  return fields;
}

}  // namespace ferrygate
