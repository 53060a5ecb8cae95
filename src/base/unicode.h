// SPDX-License-Identifier: BSD-2-Clause
// base/unicode.h — character properties from the Unicode tables generated into unicode_tables.cpp:
// general category, simple lower-case mapping, simple case folding, white space.
#pragma once
#include "base/unicode_tables.h"

namespace ferrygate::unicode {

// Cn for unassigned code points, non-characters and values beyond U+10FFFF.
GeneralCategory generalCategory(char32_t rune);

// Letters, marks, numbers, punctuation, symbols and U+0020: the characters a quoted text shows as they are.
bool isGraphic(char32_t rune);

// The White_Space property.
bool isWhiteSpace(char32_t rune);

// The simple lower-case mapping (U+0130 gives "i"); a character without one maps to itself.
char32_t lowerCase(char32_t rune);

// Both mappings below ASCII: A-Z to a-z, the rest unchanged. Inline, for loops over mostly ASCII text.
inline char32_t asciiLower(char32_t rune) { return (rune >= 'A' && rune <= 'Z') ? rune + ('a' - 'A') : rune; }

// The simple case folding: two characters are equal without regard to case when their foldings are.
// U+0130 has only a full folding, so it stays itself.
char32_t caseFold(char32_t rune);

}  // namespace ferrygate::unicode
