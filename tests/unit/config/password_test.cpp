// SPDX-License-Identifier: BSD-2-Clause
#include "config/password.h"

#include <gtest/gtest.h>

#include "support/environment.h"

namespace ferrygate::test {
namespace {

// Runs GetPassword on standard input replaced by a file or closed, and checks both the answer and
// what was shown. Each call to ask pairs the reply with the text sent to the callback, so a test
// can see that the prompt and a line feed come out on failure too. Calls under one ScopedStdin
// share the input, so their order matters.
struct Asked {
  Result<std::string> reply = std::string();
  std::string sink;
};

Asked ask(std::string_view prompt) {
  Asked asked;
  asked.reply = GetPassword(prompt, [&](std::string_view text) { asked.sink += text; });
  return asked;
}

TEST(GetPassword, ReadsTrimmedLinesFromInputThatIsNotATerminal) {
  TempDir dir;
  // Blanks, the ideographic space U+3000 and the carriage return around the first answer are all
  // trimmed.
  const ScopedStdin input(dir.write("stdin", " \t first answer\u3000\r\nsecond\nunfinished"));
  const Asked first = ask("Enter k.pem pass phrase: ");
  ASSERT_TRUE(first.reply);
  EXPECT_EQ(first.reply.value(), "first answer");
  EXPECT_EQ(first.sink, "Enter k.pem pass phrase: \n");

  // Starts at the second line, so the first call must not swallow input beyond its own line.
  const Asked second = ask("");
  ASSERT_TRUE(second.reply);
  EXPECT_EQ(second.reply.value(), "second");
  EXPECT_EQ(second.sink, "\n");

  const Asked third = ask("p: ");
  ASSERT_FALSE(third.reply);  // "unfinished" has no line feed: input ended inside the answer
  EXPECT_NE(third.reply.error().text.find("end of input"), std::string::npos);
  EXPECT_EQ(third.sink, "p: \n");

  const Asked atEnd = ask("p: ");
  ASSERT_FALSE(atEnd.reply);
  EXPECT_EQ(atEnd.sink, "p: \n");
}

TEST(GetPassword, ReadsALineOfMegabytes) {
  TempDir dir;
  const std::string line(3 << 20, 'x');
  const ScopedStdin input(dir.write("stdin", line + "\nnext\n"));
  const Asked asked = ask("p: ");
  ASSERT_TRUE(asked.reply);
  EXPECT_EQ(asked.reply.value().size(), line.size());
  EXPECT_EQ(ask("p: ").reply.value(), "next");
}

TEST(GetPassword, ClosedStandardInputIsAnErrorNotACrash) {
  const Asked asked = [] {
    // The guard ends with the lambda, before the assertions run.
    const ScopedStdin closed("");
    return ask("p: ");
  }();
  ASSERT_FALSE(asked.reply);
  EXPECT_EQ(asked.sink, "p: \n");
}

}  // namespace
}  // namespace ferrygate::test
