#include "config/password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.h"

namespace ferrygate::test {
namespace {

// Makes a file standard input of this test process for the lifetime of the object.
class StdinFromFile {
 public:
  StdinFromFile(const TempDir& dir, const std::string& content) : saved_(dup(STDIN_FILENO)) {
    const int fd = open(dir.write("stdin", content).c_str(), O_RDONLY);
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
  ~StdinFromFile() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

struct Asked {
  PasswordAnswer reply;
  std::string sink;
};

Asked ask(std::string_view prompt) {
  Asked asked;
  asked.reply = GetPassword(prompt, [&](std::string_view text) { asked.sink += text; });
  return asked;
}

TEST(GetPassword, ReadsTrimmedLinesFromInputThatIsNotATerminal) {
  TempDir dir;
  const StdinFromFile input(dir, " \t first answer\u3000\r\nsecond\nunfinished");
  const Asked first = ask("Enter k.pem pass phrase: ");
  EXPECT_FALSE(first.reply.error);
  EXPECT_EQ(first.reply.answer, "first answer");
  EXPECT_EQ(first.sink, "Enter k.pem pass phrase: \n");

  const Asked second = ask("");
  EXPECT_EQ(second.reply.answer, "second");
  EXPECT_EQ(second.sink, "\n");

  const Asked third = ask("p: ");
  ASSERT_TRUE(third.reply.error);
  EXPECT_EQ(third.reply.answer, "unfinished");
  EXPECT_NE(third.reply.error->text.find("end of input"), std::string::npos);
  EXPECT_EQ(third.sink, "p: \n");

  const Asked atEnd = ask("p: ");
  ASSERT_TRUE(atEnd.reply.error);
  EXPECT_EQ(atEnd.reply.answer, "");
  EXPECT_EQ(atEnd.sink, "p: \n");
}

TEST(GetPassword, ReadsALineOfMegabytes) {
  TempDir dir;
  const std::string line(3 << 20, 'x');
  const StdinFromFile input(dir, line + "\nnext\n");
  const Asked asked = ask("p: ");
  EXPECT_FALSE(asked.reply.error);
  EXPECT_EQ(asked.reply.answer.size(), line.size());
  EXPECT_EQ(ask("p: ").reply.answer, "next");
}

TEST(GetPassword, ClosedStandardInputIsAnErrorNotACrash) {
  const int saved = dup(STDIN_FILENO);
  close(STDIN_FILENO);
  const Asked asked = ask("p: ");
  dup2(saved, STDIN_FILENO);
  close(saved);
  ASSERT_TRUE(asked.reply.error);
  EXPECT_EQ(asked.sink, "p: \n");
}

}  // namespace
}  // namespace ferrygate::test
