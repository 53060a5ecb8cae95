// SPDX-License-Identifier: BSD-2-Clause
// base/unicode_tables.h — the layout of the generated Unicode tables (unicode_tables.cpp, written by
// scripts/gen-unicode-tables); base/unicode.h looks characters up in them.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ferrygate::unicode {

// The general categories by their Unicode abbreviations; Cn (unassigned) is every code point not listed.
// The graphic ones (L, M, N, P, S) come first, up to So.
// clang-format off
enum class GeneralCategory : uint8_t {
  Lu, Ll, Lt, Lm, Lo,          // letters
  Mn, Mc, Me,                  // marks
  Nd, Nl, No,                  // numbers
  Pc, Pd, Ps, Pe, Pi, Pf, Po,  // punctuation
  Sm, Sc, Sk, So,              // symbols
  Zs, Zl, Zp,                  // separators
  Cc, Cf, Cs, Co, Cn,          // controls, format characters, surrogates, private use, unassigned
};
// clang-format on

// Code points first, first + stride, ..., last map to themselves plus delta.
struct CaseRange {
  char32_t first;
  char32_t last;
  uint8_t stride;
  int32_t delta;
};

// A run of code points of one category, from first up to the first of the next run.
struct CategoryRun {
  uint32_t first : 24;
  GeneralCategory category : 8;
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

// The Unicode version the tables were generated from, such as "15.0.0".
extern const char kVersion[];

// Each sorted by code point.
extern const CaseRange kLowerCase[];
extern const size_t kLowerCaseSize;
extern const CaseRange kCaseFolding[];
extern const size_t kCaseFoldingSize;
extern const CategoryRun kCategories[];
extern const size_t kCategoriesSize;
extern const CodeRange kWhiteSpace[];
extern const size_t kWhiteSpaceSize;

}  // namespace ferrygate::unicode
