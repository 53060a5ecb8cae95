// SPDX-License-Identifier: BSD-2-Clause
// config/secret_chars.h — configuration text as the JSON lexer reads it, one self-wiping character at a
// time. Besides its token buffer, the lexer keeps the raw text of the token it is reading (escapes and
// all) in a std::vector of its input's character type. With this type every character the vector drops,
// on clear, growth or its end, is wiped, so no freed copy of a key's or a pass phrase's token stays behind.
#pragma once
#include <cstddef>
#include <iterator>
#include <string>

namespace ferrygate {

struct SecretChar {
  char value = 0;

  SecretChar() = default;
  explicit SecretChar(char c) : value(c) {}
  SecretChar(const SecretChar&) = default;
  SecretChar& operator=(const SecretChar&) = default;
  ~SecretChar() { *static_cast<volatile char*>(&value) = 0; }  // volatile: a store the compiler keeps

  explicit operator char() const { return value; }
  explicit operator unsigned char() const { return static_cast<unsigned char>(value); }
  bool operator==(const SecretChar&) const = default;
};

// Reads a char text as SecretChar, for the lexer's input.
class SecretCharIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = SecretChar;
  using difference_type = std::ptrdiff_t;
  using pointer = const SecretChar*;
  using reference = SecretChar;

  explicit SecretCharIterator(const char* at) : at_(at) {}
  SecretChar operator*() const { return SecretChar(*at_); }
  SecretCharIterator& operator++() {
    ++at_;
    return *this;
  }
  SecretCharIterator operator++(int) {
    SecretCharIterator before = *this;
    ++at_;
    return before;
  }
  bool operator==(const SecretCharIterator&) const = default;

 private:
  const char* at_;
};

}  // namespace ferrygate

// The character traits the lexer asks of its input's character type: bytes as 0 to 255, and EOF as -1.
template <>
struct std::char_traits<ferrygate::SecretChar> {
  using char_type = ferrygate::SecretChar;
  using int_type = int;

  static constexpr int_type eof() noexcept { return -1; }
  static constexpr int_type not_eof(int_type c) noexcept { return c == eof() ? 0 : c; }
  static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
  static int_type to_int_type(const char_type& c) noexcept { return static_cast<unsigned char>(c.value); }
  static char_type to_char_type(int_type c) noexcept { return char_type(static_cast<char>(c)); }
  static bool eq(const char_type& a, const char_type& b) noexcept { return a == b; }
};
