#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/text.h"

namespace ferrygate {
namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r x y \xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xaf\xe3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimRightSpace(" \xe3\x80\x80x\t\xe3\x80\x80\xc2\x85"), " \xe3\x80\x80x");
  EXPECT_EQ(TrimRightSpace("x\xe3\x80"), "x\xe3\x80");  // a truncated sequence is not white space
}

TEST(Text, LowersAndFoldsUnicode) {
  EXPECT_EQ(ToLower("TLS1.2 \xc3\x89\xce\xa3"), "tls1.2 \xc3\xa9\xcf\x83");
  EXPECT_TRUE(EqualFold("PORT", "port"));
  EXPECT_TRUE(EqualFold("\xe2\x84\xaa" "ey", "key"));  // Kelvin sign
  EXPECT_TRUE(EqualFold("\xc5\xbf" "erver", "server"));  // long s
  EXPECT_FALSE(EqualFold("ports", "port"));
}

TEST(Paths, CleansJoinsAndSplitsLexically) {
  struct Case {
    std::string in, clean;
  } cases[] = {{"", "."},         {"/", "/"},     {"a//b/./c/", "a/b/c"}, {"/../x", "/x"},
               {"../a/../..", "../.."}, {"/etc/x/../common.json", "/etc/common.json"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
  EXPECT_EQ(JoinPath("/home/u/", "ferrygate.json"), "/home/u/ferrygate.json");
  EXPECT_EQ(JoinPath("", "ferrygate.json"), "ferrygate.json");
  EXPECT_EQ(DirPath("config.json"), ".");
  EXPECT_EQ(DirPath("/etc/ferrygate/config.json"), "/etc/ferrygate");
  EXPECT_EQ(DirPath("/x"), "/");
}

}  // namespace
}  // namespace ferrygate
