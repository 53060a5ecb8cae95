// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/text.h"
#include "support/case_name.h"

namespace ferrygate {
namespace {

// Checks text helpers and path helpers by their results on literal strings. The path functions are
// expected to work on the text alone, so none of the paths has to exist.
TEST(Text, TrimsUnicodeWhiteSpace) {
  // After the ASCII blanks come U+0085, U+00A0, U+1680, U+200A, U+202F and U+3000. The blank
  // between x and y is inside the text and stays.
  EXPECT_EQ(trimSpace(" \t\n\v\f\r x y \xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xaf\xe3\x80\x80"), "x y");
  // The literal is split because a hex escape takes every hex digit that follows, so an "a"
  // directly after \x8b would become part of the escape.
  EXPECT_EQ(trimSpace("\xe2\x80\x8b"
                      "a"),
            "\xe2\x80\x8b"
            "a");  // zero-width space is not white space
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimRightSpace(" \xe3\x80\x80x\t\xe3\x80\x80\xc2\x85"), " \xe3\x80\x80x");
  EXPECT_EQ(trimRightSpace("x\xe3\x80"), "x\xe3\x80");  // a truncated sequence is not white space
}

TEST(Text, LowersAndFoldsUnicode) {
  EXPECT_EQ(toLower("TLS1.2 \xc3\x89\xce\xa3"), "tls1.2 \xc3\xa9\xcf\x83");
  EXPECT_TRUE(equalFold("PORT", "port"));
  EXPECT_TRUE(
      equalFold("\xe2\x84\xaa"
                "ey",
                "key"));  // Kelvin sign
  EXPECT_TRUE(
      equalFold("\xc5\xbf"
                "erver",
                "server"));  // long s
  EXPECT_FALSE(equalFold("ports", "port"));
}

struct CleanCase {
  std::string in, clean;
};

void PrintTo(const CleanCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class CleansLexically : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleansLexically, Case) { EXPECT_EQ(cleanPath(GetParam().in), GetParam().clean); }

// A ".." removes the name before it, is dropped at the root, and is kept at the start of a
// relative path. In "../a/../.." the second ".." cancels a, which leaves "../..".
INSTANTIATE_TEST_SUITE_P(Paths, CleansLexically,
                         ::testing::Values(CleanCase{"", "."}, CleanCase{"/", "/"}, CleanCase{"a//b/./c/", "a/b/c"},
                                           CleanCase{"/../x", "/x"}, CleanCase{"../a/../..", "../.."},
                                           CleanCase{"/etc/x/../common.json", "/etc/common.json"}),
                         [](const ::testing::TestParamInfo<CleanCase>& p) {
                           // CleanCase has no name of its own, so the test name is made from the
                           // row's index and input.
                           return test::caseName(p.index, p.param.in);
                         });

TEST(Paths, JoinsAndSplitsLexically) {
  // A slash already at the end of the first part is not doubled, and on the next line an empty
  // first part adds none, so the result stays relative.
  EXPECT_EQ(joinPath("/home/u/", "ferrygate.json"), "/home/u/ferrygate.json");
  EXPECT_EQ(joinPath("", "ferrygate.json"), "ferrygate.json");
  EXPECT_EQ(dirPath("config.json"), ".");
  EXPECT_EQ(dirPath("/etc/ferrygate/config.json"), "/etc/ferrygate");
  EXPECT_EQ(dirPath("/x"), "/");
}

}  // namespace
}  // namespace ferrygate
