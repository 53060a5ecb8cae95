// SPDX-License-Identifier: BSD-2-Clause
// Lower-casing, case folding, white space and general category against the Unicode data: samples from
// many scripts, and every code point against the data files of the unicode-data package when installed.
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "support/case_name.h"
#include "support/process.h"

namespace ferrygate {
namespace {

// Checks the Unicode mappings at two levels. Tables of UTF-8 samples go through toLower and
// equalFold, and a fixture then compares single code points with the data files in this directory,
// or skips when UnicodeData.txt is absent. Those comparisons first fill an expected table or set
// from a file, with a default for code points the file leaves out, and then walk the range up to
// 0x10FFFF. The last test runs the table generator on the same directory and compares its output
// with the committed source.
constexpr const char* kDataDir = "/usr/share/unicode";

struct LowerCase {
  std::string name, text, lowered;
};

void PrintTo(const LowerCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class LowersByTheUnicodeMapping : public ::testing::TestWithParam<LowerCase> {};

TEST_P(LowersByTheUnicodeMapping, Case) { EXPECT_EQ(toLower(GetParam().text), GetParam().lowered); }

// One code point lowers to exactly one other, without looking at its neighbours: U+0130 gives a
// plain i with no combining dot. The byte length can still change, as U+1E9E takes three bytes and
// U+00DF two. An invalid byte passes through unchanged.
const LowerCase kLowerCases[] = {
    {"latin_hooked_b", "\xc6\x81x", "\xc9\x93x"},                          // U+0181 -> U+0253
    {"latin_titlecase_dz", "\xc7\x85", "\xc7\x86"},                        // U+01C5 -> U+01C6
    {"latin_dotted_capital_i", "\xc4\xb0", "i"},                           // U+0130 -> i
    {"latin_capital_sharp_s", "\xe1\xba\x9e", "\xc3\x9f"},                 // U+1E9E -> U+00DF
    {"greek_sigma_stays_simple", "\xce\xa3\xcf\x82", "\xcf\x83\xcf\x82"},  // no final-sigma context
    {"greek_theta_symbol", "\xcf\xb4", "\xce\xb8"},                        // U+03F4 -> U+03B8
    {"cyrillic_komi_de", "\xd4\x80", "\xd4\x81"},                          // U+0500 -> U+0501
    {"armenian", "\xd4\xb1\xd5\x96", "\xd5\xa1\xd6\x86"},                  // U+0531 U+0556
    {"georgian_asomtavruli_yn", "\xe1\x83\x87", "\xe2\xb4\xa7"},           // U+10C7 -> U+2D27
    {"georgian_mtavruli", "\xe1\xb2\x90", "\xe1\x83\x90"},                 // U+1C90 -> U+10D0
    {"cherokee", "\xe1\x8e\xa0", "\xea\xad\xb0"},                          // U+13A0 -> U+AB70
    {"circled_latin", "\xe2\x92\xb6NY", "\xe2\x93\x90ny"},                 // U+24B6 -> U+24D0
    {"deseret", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                   // U+10400 -> U+10428
    {"adlam", "\xf0\x9e\xa4\x80", "\xf0\x9e\xa4\xa2"},                     // U+1E900 -> U+1E922
    {"without_case_and_invalid_bytes", "1\xe4\xb8\xad\xff", "1\xe4\xb8\xad\xff"},
};

INSTANTIATE_TEST_SUITE_P(Unicode, LowersByTheUnicodeMapping, ::testing::ValuesIn(kLowerCases), test::ByCaseName());

struct FoldCase {
  std::string name, a, b;
  bool equal;
};

void PrintTo(const FoldCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.a) << " and " << ::testing::PrintToString(c.b);
}

class FoldsByTheSimpleCaseFolding : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldsByTheSimpleCaseFolding, Case) {
  const FoldCase& c = GetParam();
  // Both orders are checked because the answer must not depend on which side needs folding. The
  // two sides can also differ in byte length, as the Kelvin sign takes three bytes and K one.
  EXPECT_EQ(equalFold(c.a, c.b), c.equal);
  EXPECT_EQ(equalFold(c.b, c.a), c.equal);
}

// Folding is not the same as lower-casing: U+0130 lowers to i, yet it does not match i here. Final
// sigma U+03C2 and capital sigma U+03A3 match because both fold to U+03C3. The bytes ff and fe are
// both invalid and still differ, so bad bytes must not be treated as one shared replacement
// character.
const FoldCase kFoldCases[] = {
    {"ascii", "Port", "pORT", true},
    {"kelvin_sign",
     "\xe2\x84\xaa"
     "ey",
     "KEY", true},
    {"dotted_capital_i_is_not_i", "t\xc4\xb0meout", "timeout", false},
    {"dotless_i_is_not_i", "t\xc4\xb1meout", "TIMEOUT", false},
    {"latin_hooked_b", "\xc6\x81", "\xc9\x93", true},
    {"titlecase_dz_and_capital_dz", "\xc7\x85", "\xc7\x84", true},
    {"capital_sharp_s", "\xe1\xba\x9e", "\xc3\x9f", true},
    {"greek_final_sigma", "\xcf\x82", "\xce\xa3", true},
    {"cyrillic_rounded_ve", "\xe1\xb2\x80", "\xd0\x92", true},  // U+1C80 folds to U+0432
    {"armenian", "\xd4\xb1", "\xd5\xa1", true},
    {"georgian_mtavruli", "\xe1\xb2\x90", "\xe1\x83\x90", true},
    {"cherokee_small_to_capital", "\xea\xad\xb0", "\xe1\x8e\xa0", true},  // folds to the capital
    {"circled_latin", "\xe2\x92\xb6", "\xe2\x93\x90", true},
    {"deseret", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},
    {"different_letters", "\xc6\x81", "\xc9\x94", false},
    {"invalid_byte_only_equals_itself", "a\xff", "a\xfe", false},
    {"longer_text", "ports", "port", false},
};

INSTANTIATE_TEST_SUITE_P(Unicode, FoldsByTheSimpleCaseFolding, ::testing::ValuesIn(kFoldCases), test::ByCaseName());

// The data lines of a Unicode data file, each cut at its comment and split at ";" into trimmed fields.
std::vector<std::vector<std::string>> dataLines(const std::string& file) {
  const Result<std::string> text = readFileText(std::string(kDataDir) + "/" + file, FileKinds::regular);
  // An ASSERT macro returns without a value and cannot be used in a function with a result, so a
  // read error is recorded here and the caller gets no lines.
  EXPECT_TRUE(text.ok()) << text.error().text;
  std::vector<std::vector<std::string>> lines;
  if (!text) return lines;
  for (std::string_view line : split(text.value(), '\n')) {
    // Without a "#" find gives npos, and substr then keeps the whole line.
    line = line.substr(0, line.find('#'));
    // A line with nothing but a comment would otherwise become a row with a single empty field,
    // and callers that read f[1] would run past its end.
    if (trimSpace(line).empty()) continue;
    std::vector<std::string> fields;
    // Empty fields are kept so that indexes match the columns of the file. Each field is copied
    // into a string because the views point into text, which is gone after the return.
    for (std::string_view field : split(line, ';')) fields.emplace_back(trimSpace(field));
    lines.push_back(std::move(fields));
  }
  return lines;
}

// stoul throws when there is no hex digit to read, so an empty field has to be ruled out before
// the call.
char32_t codePoint(const std::string& hex) { return static_cast<char32_t>(std::stoul(hex, nullptr, 16)); }

class UnicodeData : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running. Only UnicodeData.txt is looked for, so if
  // just one of the other files is missing, the test that reads it fails instead of skipping.
  void SetUp() override {
    if (!std::filesystem::exists(std::string(kDataDir) + "/UnicodeData.txt")) {
      GTEST_SKIP() << "the unicode-data package is not installed";
    }
  }
};

// The map is built in a lambda that is called at once, so that "using enum" brings short names
// such as No and Me into the lambda alone.
const std::map<std::string, unicode::GeneralCategory> kCategoryNames = [] {
  using enum unicode::GeneralCategory;
  return std::map<std::string, unicode::GeneralCategory>{
      {"Lu", Lu}, {"Ll", Ll}, {"Lt", Lt}, {"Lm", Lm}, {"Lo", Lo}, {"Mn", Mn}, {"Mc", Mc}, {"Me", Me},
      {"Nd", Nd}, {"Nl", Nl}, {"No", No}, {"Pc", Pc}, {"Pd", Pd}, {"Ps", Ps}, {"Pe", Pe}, {"Pi", Pi},
      {"Pf", Pf}, {"Po", Po}, {"Sm", Sm}, {"Sc", Sc}, {"Sk", Sk}, {"So", So}, {"Zs", Zs}, {"Zl", Zl},
      {"Zp", Zp}, {"Cc", Cc}, {"Cf", Cf}, {"Cs", Cs}, {"Co", Co}, {"Cn", Cn}};
}();

TEST_F(UnicodeData, EveryCodePointHasItsCategoryAndLowerCase) {
  // Code points that UnicodeData.txt does not list are unassigned, which makes Cn the right
  // starting value. The size 0x110000 gives every code point up to 0x10FFFF its own index.
  std::vector<unicode::GeneralCategory> categories(0x110000, unicode::GeneralCategory::Cn);
  std::vector<char32_t> lower(0x110000);
  // A character without a lower-case mapping maps to itself.
  for (char32_t r = 0; r < lower.size(); ++r) lower[r] = r;
  char32_t rangeFirst = 0;
  for (const auto& f : dataLines("UnicodeData.txt")) {
    ASSERT_EQ(f.size(), 15u);
    const char32_t code = codePoint(f[0]);
    // Large blocks are listed as two lines, First and Last. The start is remembered here and the
    // block is filled at its Last line: AC00 followed by D7A3 sets all 11172 Hangul syllables.
    if (endsWith(f[1], ", First>")) {
      rangeFirst = code;
      continue;
    }
    ASSERT_TRUE(kCategoryNames.contains(f[2])) << f[2];
    // An ordinary line starts and ends at code and so sets one entry.
    for (char32_t r = endsWith(f[1], ", Last>") ? rangeFirst : code; r <= code; ++r) {
      categories[r] = kCategoryNames.at(f[2]);
    }
    // Field 13 is the simple lower-case mapping and is empty for most characters, which codePoint
    // could not read.
    if (!f[13].empty()) lower[code] = codePoint(f[13]);
  }
  size_t wrong = 0;
  // The loop ends after ten mismatches, since a shifted table could otherwise report more than a
  // million.
  for (char32_t r = 0; r < lower.size() && wrong < 10; ++r) {
    if (unicode::generalCategory(r) != categories[r] || unicode::lowerCase(r) != lower[r]) {
      ++wrong;
      ADD_FAILURE() << std::hex << "U+" << unsigned(r);
    }
  }
  // A value just past the last code point must also get an answer, namely unassigned.
  EXPECT_EQ(unicode::generalCategory(0x110000), unicode::GeneralCategory::Cn);
}

TEST_F(UnicodeData, EveryCodePointHasItsSimpleCaseFolding) {
  std::vector<char32_t> fold(0x110000);
  for (char32_t r = 0; r < fold.size(); ++r) fold[r] = r;
  for (const auto& f : dataLines("CaseFolding.txt")) {
    // Statuses C and S together form the simple folding. F lines map to several code points and T
    // lines are for Turkic languages, so neither belongs here. U+0130 has only F and T lines and
    // therefore keeps folding to itself.
    if (f[1] == "C" || f[1] == "S") fold[codePoint(f[0])] = codePoint(f[2]);
  }
  size_t wrong = 0;
  for (char32_t r = 0; r < fold.size() && wrong < 10; ++r) {
    if (unicode::caseFold(r) != fold[r]) {
      ++wrong;
      ADD_FAILURE() << std::hex << "U+" << unsigned(r) << " folds to U+" << unsigned(unicode::caseFold(r));
    }
  }
}

TEST_F(UnicodeData, WhiteSpaceIsTheWhiteSpaceProperty) {
  std::set<char32_t> space;
  for (const auto& f : dataLines("PropList.txt")) {
    if (f[1] != "White_Space") continue;
    // The first field is one code point or a range such as 0009..000D. With no dots the whole
    // field serves as both ends; otherwise dots + 2 steps over the two dots to the last one.
    const size_t dots = f[0].find("..");
    const char32_t last = codePoint(dots == std::string::npos ? f[0] : f[0].substr(dots + 2));
    for (char32_t r = codePoint(f[0].substr(0, dots)); r <= last; ++r) space.insert(r);
  }
  // An empty set means that no line matched the property name, and the comparison below would then
  // have nothing real to compare with.
  ASSERT_FALSE(space.empty());
  for (char32_t r = 0; r < 0x110000; ++r) {
    if (unicode::isWhiteSpace(r) != space.contains(r)) ADD_FAILURE() << std::hex << "U+" << unsigned(r);
  }
}

// The committed tables are what the generator makes of the installed data, byte for byte.
TEST_F(UnicodeData, GeneratorRecreatesTheCommittedTables) {
  // The first line of CaseFolding.txt names its Unicode version. Comparing it first gives a clear
  // message when the installed data is of another version, instead of a mismatch in the generated
  // text.
  const Result<std::string> folding = readFileText(std::string(kDataDir) + "/CaseFolding.txt", FileKinds::regular);
  ASSERT_TRUE(folding.ok()) << folding.error().text;
  ASSERT_TRUE(startsWith(folding.value(), std::string("# CaseFolding-") + unicode::kVersion + ".txt"))
      << "the tables are of Unicode " << unicode::kVersion << ", the installed data of another version";
  const std::string source = FERRYGATE_SOURCE_DIR;
  // With "-o -" the result arrives on standard output, so the committed file is not touched.
  const test::RunResult run =
      test::runProgram({.args = {"-d", kDataDir, "-o", "-"}, .program = source + "/scripts/gen-unicode-tables"});
  // Status 127 is what env and shells return for a command they cannot find. This check has to
  // come before the one for status 0, or a machine without python3 would fail the test.
  if (run.status == 127) GTEST_SKIP() << "no python3: " << run.err;
  ASSERT_EQ(run.status, 0) << run.err;
  const Result<std::string> committed = readFileText(source + "/src/base/unicode_tables.cpp", FileKinds::regular);
  ASSERT_TRUE(committed.ok()) << committed.error().text;
  // EXPECT_EQ would print both complete files on a mismatch, so only the result of the comparison
  // is passed on.
  EXPECT_TRUE(run.out == committed.value()) << "run scripts/gen-unicode-tables and commit the result";
}

}  // namespace
}  // namespace ferrygate
