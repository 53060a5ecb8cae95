// SPDX-License-Identifier: BSD-2-Clause
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "base/options.h"
#include "base/paths.h"
#include "config/lookup.h"
#include "support/case_name.h"
#include "support/environment.h"

namespace ferrygate {
namespace {

using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::withPath;
using test::writeScript;

// Puts back the globals readConfig fills and reads.
class ReadConfig : public ::testing::Test {
 protected:
  // googletest destroys the fixture after each test, even when an ASSERT cut the body short. The
  // next test thus starts with an empty configPath and configFile and with the programName found
  // at construction.
  ~ReadConfig() override {
    config = Config{};
    configPath.clear();
    options.configFile.clear();
    programName = saved_;
  }
  void SetUp() override { config = Config{}; }

 private:
  // Initialised while the fixture is built, so it is taken before a test body changes programName.
  std::string saved_ = programName;
};

// A MaybeError that tests true holds an error. Each ASSERT_TRUE therefore has to come before the
// -> that reads the error.
TEST(ReadConfigFile, ReadsFollowsLinksAndRefusesDirectories) {
  TempDir dir;
  const std::string file = dir.write("c.json", R"({"user":"u","tunnels":[]})");
  ASSERT_EQ(::symlink(file.c_str(), dir.file("link").c_str()), 0);
  Config c;
  ASSERT_FALSE(ReadConfigFile(c, dir.file("link")));
  EXPECT_EQ(c.User, "u");

  const MaybeError isDir = ReadConfigFile(c, dir.path());
  ASSERT_TRUE(isDir);
  EXPECT_EQ(isDir->text, dir.path() + " isn't a file");
  EXPECT_FALSE(isDir->isNotFound());

  const MaybeError missing = ReadConfigFile(c, dir.file("none.json"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->isNotFound());
  EXPECT_EQ(missing->text, "stat " + dir.file("none.json") + ": no such file or directory");

  // A regular file used as a directory makes the system answer ENOTDIR, not ENOENT, and that
  // number has to reach the caller.
  const MaybeError notDir = ReadConfigFile(c, file + "/x");
  ASSERT_TRUE(notDir);
  EXPECT_EQ(notDir->errnum, ENOTDIR);

  dir.write("empty.json", "");
  const MaybeError empty = ReadConfigFile(c, dir.file("empty.json"));
  ASSERT_TRUE(empty);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(empty->text.rfind("json: ", 0), 0u) << empty->text;
}

TEST(ReadConfigFile, ReadsAnUnlinkedFileThroughItsDescriptor) {
  TempDir dir;
  const std::string file = dir.write("handoff", R"({"group":"g"})");
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::unlink(file.c_str());
  // Reading one byte moves the offset to 1. A reader that went on from there would get the text
  // without its opening brace and fail to parse it.
  char byte;
  ASSERT_EQ(::read(fd, &byte, 1), 1);  // the descriptor's offset does not matter
  Config c;
  // The name is already gone, so the content can be reached only through the descriptor, which has
  // to stay open until this call returns.
  const MaybeError err = ReadConfigFile(c, "/dev/fd/" + std::to_string(fd));
  ::close(fd);
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(c.Group, "g");
}

TEST_F(ReadConfig, ConfigOptionIsReadThroughItsAbsolutePath) {
  TempDir dir;
  dir.write("a.json", R"({"user":"bare"})");
  // Locals are destroyed in reverse order, so the guard on the working directory ends before the
  // directory itself does.
  ScopedCwd cwd(dir.path());
  options.configFile = "a.json";
  readConfig();
  EXPECT_EQ(config.User, "bare");
  EXPECT_EQ(configPath, "a.json");  // as given, not made absolute
}

TEST_F(ReadConfig, DefaultSearchTakesHomeThenProgramDirectory) {
  TempDir home, bin;
  // An absolute program path makes bin the program directory whatever PATH holds.
  const std::string program = writeScript(bin, "ferrygate", "exit 0");
  programName = program;
  bin.write("ferrygate.json", R"({"user":"from-bin"})");
  {
    ScopedEnv env{{"HOME", home.path() + "/"}};
    readConfig();  // nothing in the home directory
    EXPECT_EQ(configPath, bin.file("ferrygate.json"));
    EXPECT_EQ(config.User, "from-bin");
  }
  {
    // A home candidate whose include is missing counts as missing itself.
    home.write("ferrygate.json", "{\n%tunnels.json\n}");
    ScopedEnv env{{"HOME", home.path()}};
    config = Config{};
    readConfig();
    EXPECT_EQ(configPath, bin.file("ferrygate.json"));
  }
  // Both directories now hold a readable file, so this round shows the order: home wins over the
  // program directory.
  home.write("ferrygate.json", R"({"user":"from-home"})");
  ScopedEnv env{{"HOME", home.path() + "//"}};
  // Reset so that the values checked below come from this read alone.
  config = Config{};
  readConfig();
  EXPECT_EQ(configPath, home.file("ferrygate.json"));  // one slash between directory and name
  EXPECT_EQ(config.User, "from-home");
}

// One row for HomeDir. An empty home and an absent one both lead on to getent and then the shell,
// and the table has rows for each.
struct HomeCase {
  std::string name;
  std::optional<std::string> home;
  std::optional<std::string> getent, sh;  // script bodies; none: not on PATH
  std::string want;                       // the directory, or the error text
  bool fails = false;
};

// googletest finds this by argument-dependent lookup. Without it a case would be printed as the
// raw bytes of the struct.
void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }

class FollowsHomeThenPasswdThenShell : public ::testing::TestWithParam<HomeCase> {};

TEST_P(FollowsHomeThenPasswdThenShell, Case) {
  const HomeCase& c = GetParam();
  TempDir path;
  if (c.getent) writeScript(path, "getent", *c.getent);
  if (c.sh) writeScript(path, "sh", *c.sh);
  // PATH is this one directory, so a script that was not written is a command that can't be found,
  // and the machine's own getent never answers. The script bodies keep to shell builtins because
  // no other command is on that PATH either.
  ScopedEnv env{{"HOME", c.home}, {"PATH", path.path()}};
  const Result<std::string> home = HomeDir();
  if (c.fails) {
    ASSERT_FALSE(home);
    // Error texts are compared as they stand; only expected directories go through withPath.
    EXPECT_EQ(home.error().text, c.want);
  } else {
    ASSERT_TRUE(home) << home.error().text;
    // For user id 1000, "/h/passwd/$" becomes "/h/passwd/1000".
    EXPECT_EQ(home.value(), withPath(c.want, std::to_string(::getuid())));
  }
}

// "exit 9" marks a script whose answer must not be used: if it decided the result, the case would
// end in an error. The home directory is the sixth passwd field, so 'a:b:c:d:e:/six' gives "/six",
// and an empty sixth field is taken as the answer. Five fields, blank output or no getent lead on
// to the shell, but a getent that fails ends the search with its error, even with a working shell
// there.
INSTANTIATE_TEST_SUITE_P(
    HomeDir, FollowsHomeThenPasswdThenShell,
    ::testing::Values(HomeCase{"HOME as set", "/home/u/", "exit 9", "exit 9", "/home/u/"},
                      HomeCase{"empty HOME, passwd line among blanks", "",
                               "printf ' \\n u:x:0:0:c:/home/u:/bin/sh:more \\r\\n\\t'", "exit 9", "/home/u"},
                      // "$" is the user id, which getent is asked for.
                      HomeCase{"getent asked for the user id in passwd", std::nullopt,
                               "printf 'n:x:0:0:c:/h/%s/%s:/bin/sh' \"$1\" \"$2\"", "exit 9", "/h/passwd/$"},
                      HomeCase{"empty home field", std::nullopt, "echo 'a:b:c:d:e::f'", "exit 9", ""},
                      HomeCase{"six fields", std::nullopt, "echo 'a:b:c:d:e:/six'", "exit 9", "/six"},
                      HomeCase{"five fields, then the shell", std::nullopt, "echo 'a:b:c:d:e'",
                               "printf '%s|%s\\n' \"$1\" \"$2\"", "-c|cd && pwd"},
                      HomeCase{"blank getent output, then the shell trimmed", std::nullopt, "printf '\\n\\t '",
                               "echo ' /from/sh '", "/from/sh"},
                      HomeCase{"no getent, the shell", std::nullopt, std::nullopt, "echo /from/sh", "/from/sh"},
                      HomeCase{"getent fails", std::nullopt, "exit 2", "echo /from/sh", "getent: exit status 2", true},
                      HomeCase{"blank shell output", std::nullopt, std::nullopt, "printf '\\n \\t\\r'",
                               "Blank output when reading home directory.", true},
                      HomeCase{"shell fails", std::nullopt, std::nullopt, "exit 1", "sh: exit status 1", true},
                      HomeCase{"no shell", std::nullopt, std::nullopt, std::nullopt,
                               "lookup sh: executable file not found in PATH", true}),
    test::ByCaseName());

struct ExecDirCase {
  std::string name;
  std::string program;  // the first word; "$" stands for the test's directory
  bool found;           // in the test's bin directory; otherwise an error
};

void PrintTo(const ExecDirCase& c, std::ostream* os) { *os << c.name; }

// Deriving from ReadConfig puts programName back after each case. That base is a plain Test, so
// the parameter comes in through WithParamInterface.
class ExecDirLocatesTheProgramFromItsFirstWord : public ReadConfig,
                                                 public ::testing::WithParamInterface<ExecDirCase> {};

TEST_P(ExecDirLocatesTheProgramFromItsFirstWord, Case) {
  const ExecDirCase& c = GetParam();
  TempDir dir;
  writeScript(dir, "bin/fg", "exit 0");
  dir.write("bin/plain", "not executable");
  ScopedCwd cwd(dir.path());
  // The first PATH entry does not exist, so the search has to pass over it to reach bin.
  ScopedEnv env{{"PATH", "/nonexistent:" + dir.file("bin")}};
  programName = withPath(c.program, dir.path());
  const Result<std::string> got = ExecDir();
  if (c.found) {
    ASSERT_TRUE(got) << got.error().text;
    // Relative first words must come back absolute too: "./bin/../bin/fg" gives the test
    // directory's bin, with the dot-dot resolved.
    EXPECT_EQ(got.value(), dir.file("bin"));
  } else {
    EXPECT_FALSE(got);
  }
}

// "fg" lies only under bin, not in the working directory, so it can be found only through PATH.
// The file without execute permission is tried both ways, by name and by path, because each way
// has to refuse it.
INSTANTIATE_TEST_SUITE_P(ReadConfig, ExecDirLocatesTheProgramFromItsFirstWord,
                         ::testing::Values(ExecDirCase{"absolute path", "$/bin/fg", true},
                                           ExecDirCase{"name on PATH", "fg", true},
                                           ExecDirCase{"relative path", "bin/fg", true},
                                           ExecDirCase{"relative path with dot-dot", "./bin/../bin/fg", true},
                                           ExecDirCase{"name on PATH, not executable", "plain", false},
                                           ExecDirCase{"relative path, not executable", "bin/plain", false},
                                           ExecDirCase{"a directory", "bin", false},
                                           ExecDirCase{"missing", "missing", false}, ExecDirCase{"empty", "", false}),
                         test::ByCaseName());

}  // namespace
}  // namespace ferrygate
