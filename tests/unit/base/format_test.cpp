// SPDX-License-Identifier: BSD-2-Clause
#include "base/format.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace ferrygate {
namespace {

// Checks verb substitution in formatText with direct calls and escaping in quote with a table. The
// table's rows run through one parameterized body that compares quote(in) with out, so a new
// escape rule needs only a new row.
TEST(FormatText, FillsVerbsInOrder) {
  // The empty string still uses up its %s, so 443 stays with the first %d.
  EXPECT_EQ(formatText("<%s:%d -> %s:%d>", {"", 443, "10.0.0.5", 22}), "<:443 -> 10.0.0.5:22>");
  EXPECT_EQ(formatText("%v and %v", {"text", -7}), "text and -7");
  EXPECT_EQ(formatText("%c[0m", {27}), "\x1b[0m");
  // With no arguments %x comes out unchanged, while %s on the next line reports a missing argument
  // inside the text.
  EXPECT_EQ(formatText("100%% %x", {}), "100% %x");
  EXPECT_EQ(formatText("%s", {}), "%!s(MISSING)");
}

struct QuoteCase {
  std::string name, in, out;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class QuotesLikeACStringLiteral : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuotesLikeACStringLiteral, Case) { EXPECT_EQ(quote(GetParam().in), GetParam().out); }

// The NUL row passes a length because a string built from a bare literal ends at its first zero
// byte. Bytes that are not valid UTF-8 are escaped one by one.
INSTANTIATE_TEST_SUITE_P(
    FormatText, QuotesLikeACStringLiteral,
    ::testing::Values(
        QuoteCase{"plain", "yes", "\"yes\""}, QuoteCase{"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        QuoteCase{"C escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        QuoteCase{"control byte and DEL", std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
        QuoteCase{"invalid byte", "\xff", "\"\\xff\""}, QuoteCase{"C1 control", "\xc2\x85", "\"\\u0085\""},
        QuoteCase{"printable UTF-8 kept", "h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
        QuoteCase{"line separator", "\xe2\x80\xa8", "\"\\u2028\""},
        QuoteCase{"NUL byte", std::string("\0", 1), "\"\\x00\""},
        QuoteCase{"surrogate and overlong", "\xed\xa0\x80\xc0\x80", "\"\\xed\\xa0\\x80\\xc0\\x80\""},
        QuoteCase{"no-break space and private use", "\xc2\xa0\xee\x80\x80\xf3\xb0\x80\x80",
                  "\"\\u00a0\\ue000\\U000f0000\""},
        QuoteCase{"combining mark and emoji kept", "a\xcc\x81 \xf0\x9f\x98\x80", "\"a\xcc\x81 \xf0\x9f\x98\x80\""}),
    test::ByCaseName());

}  // namespace
}  // namespace ferrygate
