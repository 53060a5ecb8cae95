// SPDX-License-Identifier: BSD-2-Clause
#include "config/ticket_keys.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "base/wipe.h"

namespace ferrygate {

namespace {

constexpr size_t kLongKey = 80;   // name, HMAC-SHA256 key, AES-256 key
constexpr size_t kShortKey = 48;  // name, AES-128 key, HMAC key

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding; room for one long key is enough, a longer line is wrong anyway.
// Returns the decoded length, or nullopt for text that is not base64.
std::optional<size_t> decodeBase64(std::string_view text, std::array<unsigned char, kLongKey + 3>& out) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  const size_t length = text.size() / 4 * 3 - padding;
  if (length > out.size()) return length;  // too long for a key: the caller reports the length
  unsigned bits = 0;
  int held = 0;
  size_t at = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const int value = base64Value(text[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out[at++] = static_cast<unsigned char>(bits >> held);
    }
  }
  // The bits past the last byte must be zero, or two texts would decode to one key.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return at;
}

Error lineError(size_t line, std::string_view what, const FormatArgs& args = {}) {
  return Error{formatText("ticket keys line %d: ", {line}) + formatText(what, args)};
}

Result<TicketKey> parseKey(std::string_view text, size_t line) {
  std::array<unsigned char, kLongKey + 3> bytes{};
  WipeOnExit wipe([&bytes] { wipeBytes(bytes.data(), bytes.size()); });
  const std::optional<size_t> length = decodeBase64(text, bytes);
  if (!length) return lineError(line, "illegal base64 data");
  if (*length != kLongKey && *length != kShortKey) return lineError(line, "a key is 80 or 48 bytes, not %d", {*length});
  TicketKey key;
  std::memcpy(key.name.data(), bytes.data(), key.name.size());
  if (*length == kLongKey) {
    std::memcpy(key.hmacKey.data(), bytes.data() + 16, 32);
    std::memcpy(key.aesKey.data(), bytes.data() + 48, 32);
  } else {
    key.keyLength = 16;
    std::memcpy(key.aesKey.data(), bytes.data() + 16, 16);
    std::memcpy(key.hmacKey.data(), bytes.data() + 32, 16);
  }
  return key;
}

}  // namespace

TicketKeys::~TicketKeys() {
  if (!keys.empty()) wipeBytes(keys.data(), keys.size() * sizeof(TicketKey));
}

Result<TicketKeys> parseTicketKeys(std::string_view text) {
  TicketKeys parsed;
  size_t line = 0;
  for (std::string_view raw : split(text, '\n')) {
    ++line;
    const std::string_view trimmed = trimSpace(raw);
    if (trimmed.empty()) continue;
    Result<TicketKey> key = parseKey(trimmed, line);
    if (!key) return key.error();
    const auto sameName = [&key](const TicketKey& other) { return other.name == key.value().name; };
    if (std::any_of(parsed.keys.begin(), parsed.keys.end(), sameName))
      return lineError(line, "the key name is used by an earlier key");
    parsed.keys.push_back(key.value());
    wipeBytes(&key.value(), sizeof(TicketKey));
  }
  if (parsed.keys.empty()) return Error{"ticket keys: the file holds no key"};
  return parsed;
}

}  // namespace ferrygate
