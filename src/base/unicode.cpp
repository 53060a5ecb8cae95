// SPDX-License-Identifier: BSD-2-Clause
#include "base/unicode.h"

#include <algorithm>
#include <span>

namespace ferrygate::unicode {

namespace {

char32_t applyCase(std::span<const CaseRange> table, char32_t r) {
  const auto range =
      std::lower_bound(table.begin(), table.end(), r, [](const CaseRange& c, char32_t x) { return c.last < x; });
  // The search finds the first range that ends at or after r, so r may still lie before it or
  // between its steps: with first 0x100 and stride 2, 0x101 maps to itself.
  if (range == table.end() || r < range->first || (r - range->first) % range->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + range->delta);
}

bool inRanges(std::span<const CodeRange> table, char32_t r) {
  const auto range =
      std::lower_bound(table.begin(), table.end(), r, [](const CodeRange& c, char32_t x) { return c.last < x; });
  return range != table.end() && r >= range->first;
}

}  // namespace

GeneralCategory generalCategory(char32_t r) {
  // The last run has no end of its own, so larger values must be turned away here.
  if (r > 0x10FFFF) return GeneralCategory::Cn;
  const std::span<const CategoryRun> runs(kCategories, kCategoriesSize);
  // The last run that starts at or before r; the first run starts at U+0000.
  const auto next =
      std::upper_bound(runs.begin(), runs.end(), r, [](char32_t x, const CategoryRun& c) { return x < c.first; });
  return std::prev(next)->category;
}

bool isGraphic(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Relies on the order of the enumerators up to So. Separators come later, so U+00A0 is not
  // graphic although U+0020 is.
  return generalCategory(r) <= GeneralCategory::So;  // letters, marks, numbers, punctuation, symbols
}

bool isWhiteSpace(char32_t r) { return inRanges({kWhiteSpace, kWhiteSpaceSize}, r); }

char32_t lowerCase(char32_t r) {
  if (r < 0x80) return asciiLower(r);
  return applyCase({kLowerCase, kLowerCaseSize}, r);
}

char32_t caseFold(char32_t r) {
  if (r < 0x80) return asciiLower(r);
  return applyCase({kCaseFolding, kCaseFoldingSize}, r);
}

}  // namespace ferrygate::unicode
