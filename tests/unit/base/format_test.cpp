#include "base/format.h"

#include <gtest/gtest.h>

namespace ferrygate {
namespace {

TEST(formatText, FillsVerbsInOrder) {
  EXPECT_EQ(formatText("<%s:%d -> %s:%d>", {"", 443, "10.0.0.5", 22}), "<:443 -> 10.0.0.5:22>");
  EXPECT_EQ(formatText("%v and %v", {"text", -7}), "text and -7");
  EXPECT_EQ(formatText("%c[0m", {27}), "\x1b[0m");
  EXPECT_EQ(formatText("100%% %x", {}), "100% %x");
  EXPECT_EQ(formatText("%s", {}), "%!s(MISSING)");
}

TEST(formatText, QuotesLikeACStringLiteral) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"yes", "\"yes\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\xed\xa0\x80\xc0\x80", "\"\\xed\\xa0\\x80\\xc0\\x80\""},  // surrogate, overlong
      {"\xc2\xa0\xee\x80\x80\xf3\xb0\x80\x80", "\"\\u00a0\\ue000\\U000f0000\""},
      {"a\xcc\x81 \xf0\x9f\x98\x80", "\"a\xcc\x81 \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ferrygate
