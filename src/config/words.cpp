// SPDX-License-Identifier: BSD-2-Clause
#include "config/words.h"

#include <string>

#include "base/text.h"

namespace ferrygate {

// Maps configuration words to enum values, with two ways of treating a word that is not
// recognised. The parsers for client-auth, client-verify and server-verify fall back to a fixed
// value, while those for proxy-protocol, log and balance return nullopt, which keeps a wrong word
// distinct from an absent one. Only clientAuthOf folds case; the others compare exactly.
ClientAuth clientAuthOf(std::string_view word) {
  const std::string lowered = toLower(word);  // case is ignored, blanks are not
  if (lowered == "request") return ClientAuth::request;
  if (lowered == "any") return ClientAuth::any;
  if (lowered == "optional") return ClientAuth::optional;
  if (lowered == "required") return ClientAuth::required;
  return ClientAuth::none;
}

ClientVerify clientVerifyOf(std::string_view word) { return word == "cert" ? ClientVerify::pins : ClientVerify::chain; }

ServerVerify serverVerifyOf(std::string_view word) {
  if (word == "skip") return ServerVerify::skip;
  if (word == "cert") return ServerVerify::pins;
  // A misspelt or differently cased word such as "Skip" ends here, so it leaves chain verification
  // on.
  return ServerVerify::chain;
}

std::optional<ProxyVersion> proxyVersionOf(std::string_view word) {
  // This result holds a value, ProxyVersion::none, so has_value() is true; only an unknown word
  // gives an empty optional.
  if (word.empty()) return ProxyVersion::none;
  if (word == "v1") return ProxyVersion::v1;
  if (word == "v2") return ProxyVersion::v2;
  return std::nullopt;
}

// The daemon reads the result with value_or(LogMode::off), so there nullopt and an empty word both
// mean off.
std::optional<LogMode> logModeOf(std::string_view word) {
  if (word.empty()) return LogMode::off;
  if (word == "errors") return LogMode::errors;
  if (word == "connections") return LogMode::connections;
  return std::nullopt;
}

std::optional<Balance> balanceOf(std::string_view word) {
  if (word.empty() || word == "first") return Balance::first;
  if (word == "round-robin") return Balance::roundRobin;
  if (word == "least-connections") return Balance::leastConnections;
  return std::nullopt;
}

}  // namespace ferrygate
