// SPDX-License-Identifier: BSD-2-Clause
// base/text.h — byte-string helpers shared by every subsystem: UTF-8 decoding, Unicode white-space
// trimming, lower-casing and case-insensitive comparison.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrygate {

// One decoded UTF-8 sequence. An invalid or truncated sequence decodes as U+FFFD with size 1.
struct DecodedChar {
  char32_t value;
  size_t size;
  bool valid;
};
DecodedChar decodeChar(std::string_view text, size_t pos);
void appendUtf8(std::string& out, char32_t rune);
bool isValidUtf8(std::string_view text);

// Unicode white space (the White_Space property): space, \t \n \v \f \r, U+0085, U+00A0, U+2028, ...
bool isUnicodeSpace(char32_t rune);

// Removes Unicode white space from both ends / from the end only.
std::string_view trimSpace(std::string_view text);
std::string_view trimRightSpace(std::string_view text);
// Removes the given bytes from both ends / from the end only.
std::string_view trimBytes(std::string_view text, std::string_view bytes);
std::string_view trimRightBytes(std::string_view text, std::string_view bytes);

// Lower-case mappings. toLowerAscii maps A-Z only; toLower applies the Unicode simple lower-case mapping
// ("\u0181x" gives "\u0253x", U+0130 gives "i"); invalid bytes pass through.
std::string toLowerAscii(std::string_view text);
std::string toLower(std::string_view text);
char32_t toLowerChar(char32_t rune);

// Equal under Unicode simple case folding: "K" (U+212A) equals "k", "ſ" (U+017F) equals "s", but U+0130
// does not equal "i". Invalid bytes must be the same bytes.
bool equalFold(std::string_view a, std::string_view b);

std::vector<std::string_view> split(std::string_view text, char separator);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

}  // namespace ferrygate
