// base/text.h — byte-string helpers shared by every subsystem: UTF-8 decoding, Unicode white-space
// trimming, lower-casing and case-insensitive comparison.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrygate {

// One decoded UTF-8 sequence. An invalid or truncated sequence decodes as U+FFFD with size 1.
struct Rune {
  char32_t value;
  size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view text, size_t pos);
void AppendRune(std::string& out, char32_t rune);
bool IsValidUtf8(std::string_view text);

// Unicode white space: space, \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t rune);

// Removes Unicode white space from both ends / from the end only.
std::string_view TrimSpace(std::string_view text);
std::string_view TrimRightSpace(std::string_view text);
// Removes the given bytes from both ends / from the end only.
std::string_view TrimBytes(std::string_view text, std::string_view bytes);
std::string_view TrimRightBytes(std::string_view text, std::string_view bytes);

// Lower-case mappings. ToLowerAscii maps A-Z only; ToLower applies the Unicode simple lower-case mapping
// (Latin, Greek, Cyrillic, Armenian, Georgian capitals, Kelvin and Angstrom signs, fullwidth Latin).
std::string ToLowerAscii(std::string_view text);
std::string ToLower(std::string_view text);
char32_t ToLowerRune(char32_t rune);

// Equal under Unicode simple case folding: "K" (U+212A) equals "k", "ſ" (U+017F) equals "s".
bool EqualFold(std::string_view a, std::string_view b);

std::vector<std::string_view> Split(std::string_view text, char separator);
bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);

}  // namespace ferrygate
