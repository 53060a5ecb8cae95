// SPDX-License-Identifier: BSD-2-Clause
#include "base/text.h"

#include "base/unicode.h"

namespace ferrygate {

DecodedChar decodeChar(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const DecodedChar invalid{0xFFFD, 1, false};
  // The end of the text gives the same answer as a bad byte, so callers test the position
  // themselves.
  if (pos >= text.size()) return invalid;
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t value;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 and above only values past U+10FFFF, so
  // neither group counts as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07u, min = 0x10000;
  } else {
    return invalid;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) return invalid;
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return invalid;
    // Each continuation byte adds six bits: E2 84 AA starts as 2, becomes 0x84 and then 0x212A.
    value = (value << 6) | (b & 0x3Fu);
  }
  // The minimum catches overlong forms the lead byte lets through: E0 80 80 gives 0, below 0x800.
  // Surrogates are no characters and are refused too.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return {value, need + 1, true};
}

// Expects a code point up to U+10FFFF. The lead byte takes the top bits and each further byte six:
// U+00E9 gives C3 A9.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const DecodedChar r = decodeChar(text, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

bool isUnicodeSpace(char32_t r) { return unicode::isWhiteSpace(r); }

std::string_view trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const DecodedChar r = decodeChar(text, begin);
    if (!r.valid || !isUnicodeSpace(r.value)) break;
    begin += r.size;
  }
  return trimRightSpace(text.substr(begin));
}

std::string_view trimRightSpace(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last sequence (at most four bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const DecodedChar r = decodeChar(text, start);
    // The sequence must end exactly at `end`. For a space followed by a stray 0x80, the step back
    // lands on the space, whose size 1 falls short of the end; without this test the stray byte
    // would be trimmed with it.
    if (!r.valid || start + r.size != end || !isUnicodeSpace(r.value)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trimBytes(std::string_view text, std::string_view bytes) {
  const size_t begin = text.find_first_not_of(bytes);
  if (begin == std::string_view::npos) return {};
  return trimRightBytes(text.substr(begin), bytes);
}

std::string_view trimRightBytes(std::string_view text, std::string_view bytes) {
  const size_t end = text.find_last_not_of(bytes);
  if (end == std::string_view::npos) return {};
  return text.substr(0, end + 1);
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes from 0x80 up are left alone, so multi-byte sequences stay whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

char32_t toLowerChar(char32_t r) { return unicode::lowerCase(r); }

std::string toLower(std::string_view text) {
  std::string out;
  // A first estimate only, as a mapping can change the length: U+212A takes three bytes and its
  // lower case "k" one.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const DecodedChar r = decodeChar(text, i);
    if (r.valid) {
      appendUtf8(out, toLowerChar(r.value));
    } else {
      out += text[i];  // invalid bytes pass through untouched
    }
    i += r.size;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {  // keys are ASCII nearly always: no decoding, no table search
      if (unicode::asciiLower(ca) != unicode::asciiLower(cb)) return false;
      ++i, ++j;
      continue;
    }
    // One ASCII side is not enough for the short way: "k" against U+212A must be decoded, after
    // which i moves by 1 and j by 3.
    const DecodedChar ra = decodeChar(a, i);
    const DecodedChar rb = decodeChar(b, j);
    // An invalid byte carries the value U+FFFD, so without this test it would equal a genuine
    // U+FFFD.
    if (ra.valid != rb.valid) return false;
    if (!ra.valid) {
      if (ca != cb) return false;
    } else if (ra.value != rb.value && unicode::caseFold(ra.value) != unicode::caseFold(rb.value)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  // Equal texts can differ in byte length, so the lengths cannot be compared up front; here both
  // must be used up.
  return i == a.size() && j == b.size();
}

// Empty parts are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// substr cuts the count to what is there, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace ferrygate
