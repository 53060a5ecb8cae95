// SPDX-License-Identifier: BSD-2-Clause
#include "config/custom.h"

#include <array>

#include "base/format.h"
#include "base/text.h"

namespace ferrygate {
namespace {

// Filled before main runs, read only afterwards.
const std::vector<CipherSuiteName> kCipherSuites = {
    {"rsa-rc4_128_sha", 0x0005},
    {"rsa-3des_ede_cbc_sha", 0x000a},
    {"rsa-aes_128_cbc_sha", 0x002f},
    {"rsa-aes_256_cbc_sha", 0x0035},
    {"rsa-aes_128_cbc_sha256", 0x003c},
    {"rsa-aes_128_gcm_sha256", 0x009c},
    {"rsa-aes_256_gcm_sha384", 0x009d},
    {"ecdhe_ecdsa-rc4_128_sha", 0xc007},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xc009},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xc00a},
    {"ecdhe_rsa-rc4_128_sha", 0xc011},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xc012},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xc013},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xc014},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xc023},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xc027},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xc02f},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xc02b},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xc030},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xc02c},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xcca8},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xcca9},
};

// A row of the small tables below. The words are lower case because lookUp() compares exactly with
// text its callers have lowered.
struct Word {
  std::string_view word;
  uint16_t value;
};

constexpr std::array<Word, 5> kVersions = {{
    {"ssl3.0", 0x0300},
    {"tls1.0", 0x0301},
    {"tls1.1", 0x0302},
    {"tls1.2", 0x0303},
    {"tls1.3", 0x0304},
}};

// The values are the named-group ids that go into curvePreferences unchanged, so "x25519, p256"
// becomes {29, 23}, in the order of the text and not of this table.
constexpr std::array<Word, 4> kCurves = {{
    {"p256", 23},
    {"p384", 24},
    {"p521", 25},
    {"x25519", 29},
}};

template <size_t N>
std::optional<uint16_t> lookUp(const std::array<Word, N>& words, std::string_view lowered) {
  for (const auto& w : words)
    if (w.word == lowered) return w.value;
  return std::nullopt;
}

// `key` is the spelling to show the user, not the lowered key of the entry, as in: Invalid custom
// setting: "maxVersion: tls9".
Error invalid(std::string_view key, std::string_view shown) {
  return Error{formatText("Invalid custom setting: \"%s: %s\"", {key, shown})};
}

// Case matters here, unlike for versions, suites and curves: "True" gives none, which applyEntry()
// turns into an error.
std::optional<bool> parseFlag(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

// The ids of the comma-separated items of `list`, each trimmed and looked up; the first item not found is
// the error, shown as it stands in `list`.
template <typename Lookup>
MaybeError setIds(std::string_view list, std::string_view key, Lookup lookup,
                  std::optional<std::vector<uint16_t>>& ids) {
  // Collected apart from `ids`, so that a bad item leaves the setting as it was.
  std::vector<uint16_t> found;
  for (auto item : split(list, ',')) {
    const auto name = trimSpace(item);
    const std::optional<uint16_t> id = lookup(name);
    if (!id) return invalid(key, name);
    found.push_back(*id);
  }
  // Replaces the list of an earlier entry with the same key and does not extend it: after
  // "curvePreferences: p256; curvePreferences: x25519" only 29 is left.
  ids = std::move(found);
  return std::nullopt;
}

// One entry's key (trimmed, lower-cased) acting on its value (trimmed).
MaybeError applyEntry(const std::string& key, std::string_view value, CustomSettings& settings) {
  const std::string lowered = toLower(value);
  // `key` arrives lowered, so it is compared in lower case, while `value` keeps its case for the
  // error text. The two limits are stored without comparing them with each other.
  if (key == "maxversion" || key == "minversion") {
    const bool isMax = key == "maxversion";
    const auto version = lookUp(kVersions, lowered);
    if (!version) return invalid(isMax ? "maxVersion" : "minVersion", value);
    (isMax ? settings.maxVersion : settings.minVersion) = *version;
    return std::nullopt;
  }
  if (key == "nextprotos") {
    std::vector<std::string> protos;
    // ALPN names are compared byte by byte in the handshake, so their case is kept and only the
    // space around them goes.
    for (auto item : split(value, ',')) protos.emplace_back(trimSpace(item));
    settings.nextProtos = std::move(protos);
    return std::nullopt;
  }
  // The whole list is lowered first because cipherSuiteId() matches lower case only; an error
  // therefore shows the suite name in lower case.
  if (key == "ciphersuites") return setIds(lowered, "cipherSuites", cipherSuiteId, settings.cipherSuites);
  if (key == "curvepreferences") {
    // Lowering happens inside the lookup, so an error still shows the curve name in the user's own
    // case.
    auto curve = [](std::string_view name) { return lookUp(kCurves, toLower(name)); };
    return setIds(value, "CurvePreferences", curve, settings.curvePreferences);
  }
  if (key == "sessionticketsdisabled" || key == "dynamicrecordsizingdisabled") {
    const bool tickets = key == "sessionticketsdisabled";
    const auto flag = parseFlag(value);
    if (!flag) return invalid(tickets ? "SessionTicketsDisabled" : "DynamicRecordSizingDisabled", value);
    (tickets ? settings.sessionTicketsDisabled : settings.dynamicRecordSizingDisabled) = *flag;
    return std::nullopt;
  }
  // Names the key in its trimmed, lowered form, not as it was typed.
  return Error{formatText("Unknown custom setting: \"%s\"", {key})};
}

}  // namespace

const std::vector<CipherSuiteName>& cipherSuiteIds() { return kCipherSuites; }

std::optional<uint16_t> cipherSuiteId(std::string_view name) {
  for (const auto& suite : kCipherSuites)
    if (suite.name == name) return suite.id;
  return std::nullopt;
}

MaybeError applyCustom(std::string_view text, CustomSettings& settings) {
  for (auto entry : split(text, ';')) {
    const size_t colon = entry.find(':');
    // A piece without a colon is skipped without an error, which lets the text end in ";" or hold
    // empty entries.
    if (colon == std::string_view::npos) continue;
    const std::string key = toLower(trimSpace(entry.substr(0, colon)));
    // Only the first colon separates key and value, so "nextProtos: a:b" yields the single name
    // "a:b".
    if (auto error = applyEntry(key, trimSpace(entry.substr(colon + 1)), settings)) return error;
  }
  return std::nullopt;
}

}  // namespace ferrygate
