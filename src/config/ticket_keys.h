// SPDX-License-Identifier: BSD-2-Clause
// config/ticket_keys.h — the session-ticket key file: base64 lines, newest key first, each 80 bytes (a 16-byte
// name, a 32-byte HMAC-SHA256 key, a 32-byte AES-256 key) or 48 bytes (name, 16-byte AES-128 key, 16-byte
// HMAC key), the layouts nginx and OpenSSL give these keys.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ferrygate {

struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> hmacKey{};
  std::array<unsigned char, 32> aesKey{};
  size_t keyLength = 32;  // 32 for AES-256 with a 32-byte HMAC key, 16 for AES-128 with a 16-byte one
};

// The keys of a file, wiped when they go.
class TicketKeys {
 public:
  TicketKeys() = default;
  TicketKeys(TicketKeys&&) = default;
  TicketKeys& operator=(TicketKeys&&) = default;
  ~TicketKeys();

  std::vector<TicketKey> keys;  // newest first
};

// The keys of the file's text. Blank lines are skipped; a line that is not base64, a key that is neither 80
// nor 48 bytes, two keys of one name, and a text without keys are errors naming the line.
Result<TicketKeys> parseTicketKeys(std::string_view text);

}  // namespace ferrygate
