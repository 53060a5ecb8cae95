#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "base/options.h"
#include "base/paths.h"
#include "config/lookup.h"
#include "support/environment.h"

namespace ferrygate {
namespace {

using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::writeScript;

// Puts back the globals readConfig fills and reads.
class ReadConfig : public ::testing::Test {
 protected:
  ~ReadConfig() override {
    config = Config{};
    configPath.clear();
    options.configFile.clear();
    programName = saved_;
  }
  void SetUp() override { config = Config{}; }

 private:
  std::string saved_ = programName;
};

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

  const MaybeError notDir = ReadConfigFile(c, file + "/x");
  ASSERT_TRUE(notDir);
  EXPECT_EQ(notDir->errnum, ENOTDIR);

  dir.write("empty.json", "");
  const MaybeError empty = ReadConfigFile(c, dir.file("empty.json"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text.rfind("json: ", 0), 0u) << empty->text;
}

TEST(ReadConfigFile, ReadsAnUnlinkedFileThroughItsDescriptor) {
  TempDir dir;
  const std::string file = dir.write("handoff", R"({"group":"g"})");
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ::unlink(file.c_str());
  char byte;
  ASSERT_EQ(::read(fd, &byte, 1), 1);  // the descriptor's offset does not matter
  Config c;
  const MaybeError err = ReadConfigFile(c, "/dev/fd/" + std::to_string(fd));
  ::close(fd);
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(c.Group, "g");
}

TEST_F(ReadConfig, ConfigOptionIsReadThroughItsAbsolutePath) {
  TempDir dir;
  dir.write("a.json", R"({"user":"bare"})");
  ScopedCwd cwd(dir.path());
  options.configFile = "a.json";
  readConfig();
  EXPECT_EQ(config.User, "bare");
  EXPECT_EQ(configPath, "a.json");  // as given, not made absolute
}

TEST_F(ReadConfig, DefaultSearchTakesHomeThenProgramDirectory) {
  TempDir home, bin;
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
  home.write("ferrygate.json", R"({"user":"from-home"})");
  ScopedEnv env{{"HOME", home.path() + "//"}};
  config = Config{};
  readConfig();
  EXPECT_EQ(configPath, home.file("ferrygate.json"));  // one slash between directory and name
  EXPECT_EQ(config.User, "from-home");
}

TEST(HomeDir, FollowsHomeThenPasswdThenShell) {
  const std::string uid = std::to_string(::getuid());
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> getent, sh;  // script bodies; none: not on PATH
    std::string want;                       // the directory, or the error text
    bool fails = false;
  } cases[] = {
      {"/home/u/", "exit 9", "exit 9", "/home/u/"},
      {"", "printf ' \\n u:x:0:0:c:/home/u:/bin/sh:more \\r\\n\\t'", "exit 9", "/home/u"},
      {std::nullopt, "printf 'n:x:0:0:c:/h/%s/%s:/bin/sh' \"$1\" \"$2\"", "exit 9", "/h/passwd/" + uid},
      {std::nullopt, "echo 'a:b:c:d:e::f'", "exit 9", ""},
      {std::nullopt, "echo 'a:b:c:d:e:/six'", "exit 9", "/six"},
      {std::nullopt, "echo 'a:b:c:d:e'", "printf '%s|%s\\n' \"$1\" \"$2\"", "-c|cd && pwd"},
      {std::nullopt, "printf '\\n\\t '", "echo ' /from/sh '", "/from/sh"},
      {std::nullopt, std::nullopt, "echo /from/sh", "/from/sh"},
      {std::nullopt, "exit 2", "echo /from/sh", "getent: exit status 2", true},
      {std::nullopt, std::nullopt, "printf '\\n \\t\\r'", "Blank output when reading home directory.", true},
      {std::nullopt, std::nullopt, "exit 1", "sh: exit status 1", true},
      {std::nullopt, std::nullopt, std::nullopt, "lookup sh: executable file not found in PATH", true},
  };
  for (const Case& c : cases) {
    TempDir path;
    if (c.getent) writeScript(path, "getent", *c.getent);
    if (c.sh) writeScript(path, "sh", *c.sh);
    ScopedEnv env{{"HOME", c.home}, {"PATH", path.path()}};
    const Result<std::string> home = HomeDir();
    const std::string label = c.getent.value_or("(no getent)") + " / " + c.sh.value_or("(no sh)");
    if (c.fails) {
      ASSERT_FALSE(home) << label;
      EXPECT_EQ(home.error().text, c.want) << label;
    } else {
      ASSERT_TRUE(home) << label << ": " << home.error().text;
      EXPECT_EQ(home.value(), c.want) << label;
    }
  }
}

TEST_F(ReadConfig, ExecDirLocatesTheProgramFromItsFirstWord) {
  TempDir dir;
  const std::string program = writeScript(dir, "bin/fg", "exit 0");
  dir.write("bin/plain", "not executable");
  ScopedCwd cwd(dir.path());
  ScopedEnv env{{"PATH", "/nonexistent:" + dir.file("bin")}};
  const struct {
    std::string name, want;
  } found[] = {{program, dir.file("bin")}, {"fg", dir.file("bin")}, {"bin/fg", dir.file("bin")},
               {"./bin/../bin/fg", dir.file("bin")}};
  for (const auto& f : found) {
    programName = f.name;
    const Result<std::string> got = ExecDir();
    ASSERT_TRUE(got) << f.name << ": " << got.error().text;
    EXPECT_EQ(got.value(), f.want) << f.name;
  }
  for (const std::string name : {"plain", "bin/plain", "bin", "missing", ""}) {
    programName = name;
    EXPECT_FALSE(ExecDir()) << name;
  }
}

}  // namespace
}  // namespace ferrygate
