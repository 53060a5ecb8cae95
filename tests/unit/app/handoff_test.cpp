#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "app/executable.h"
#include "app/handoff.h"
#include "app/temp_files.h"
#include "app/user_ids.h"
#include "config/model.h"
#include "support/environment.h"
#include "support/process.h"

namespace ferrygate {
namespace {

TEST(UserIds, ParsesUnsignedThirtyTwoBitDecimal) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t value;
  } cases[] = {{"0", true, 0},         {"65534", true, 65534}, {"4294967295", true, 4294967295u},
               {"4294967296", false, 0}, {"-1", false, 0},     {"+1", false, 0},
               {"", false, 0},         {"12a", false, 0},      {"99999999999", false, 0}};
  for (const auto& c : cases) {
    auto r = parseId(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(r.value(), c.value);
    }
  }
}

TEST(UserIds, ResolvesUsersAndGroupsByName) {
  auto root = GetUserIds("root", "");
  ASSERT_TRUE(root.ok()) << root.error().text;
  EXPECT_EQ(root.value().uid, 0u);
  EXPECT_EQ(root.value().gid, 0u);

  auto nobody = GetUserIds("nobody", "root");
  ASSERT_TRUE(nobody.ok());
  EXPECT_EQ(nobody.value().uid, 65534u);
  EXPECT_EQ(nobody.value().gid, 0u);

  EXPECT_FALSE(GetUserIds("no-such-user-fg", "").ok());
  EXPECT_FALSE(GetUserIds("root", "no-such-group-fg").ok());
  EXPECT_EQ(GetUserIds("no-such-user-fg", "").error().text, "unknown user no-such-user-fg");
}

// An empty "user" becomes the invoking user, primary group and all, and the hand-off text carries the name
// in the indented layout the daemon reads back.
TEST(Preparation, EmptyUserIsTheInvokingUser) {
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const std::string name = me->pw_name;
  const gid_t primary = me->pw_gid;
  config = Config{};
  const DaemonPlan plan = prepareDaemon();
  EXPECT_EQ(config.User, name);
  EXPECT_EQ(plan.uid, getuid());
  EXPECT_EQ(plan.gid, primary);
  EXPECT_EQ(plan.handoffText, "{\n \"user\": \"" + name + "\",\n \"group\": \"\",\n \"tunnels\": null\n}");
  config = Config{};
}

TEST(TempFiles, CreatesPrivateFileWithPrefixAndOwner) {
  test::TempDir dir;
  for (const std::string& tmpdir : {dir.path(), dir.path() + "/"}) {
    test::ScopedEnv env({{"TMPDIR", tmpdir.c_str()}});
    const TempFile file = CreateTempByData("{\"user\": \"x\"}", 0600, getuid(), getgid(), "ferrygate-");
    ASSERT_FALSE(file.error) << file.error->text;
    EXPECT_EQ(std::filesystem::path(file.path).parent_path(), std::filesystem::path(dir.path()));
    EXPECT_EQ(file.path.find("//"), std::string::npos);
    const std::string name = std::filesystem::path(file.path).filename();
    EXPECT_EQ(name.rfind("ferrygate-", 0), 0u);
    EXPECT_EQ(name.find_first_not_of("0123456789", 10), std::string::npos) << name;
    struct stat st{};
    ASSERT_EQ(stat(file.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::ReadFile(file.path), "{\"user\": \"x\"}");
    EXPECT_FALSE(DeleteTempFiles(file.path));
    EXPECT_FALSE(std::filesystem::exists(file.path));
  }
}

TEST(TempFiles, ReportsAMissingDirectoryWithoutAPath) {
  test::ScopedEnv env({{"TMPDIR", "/nonexistent-fg-dir"}});
  const TempFile file = CreateTempByData("x", 0600, getuid(), getgid(), "ferrygate-");
  ASSERT_TRUE(file.error);
  EXPECT_TRUE(file.path.empty());
}

TEST(TempFiles, RemovesOnlyFilesUnderTheTemporaryDirectory) {
  test::TempDir tmp;
  test::TempDir outside;
  const std::string inside = tmp.write("ferrygate-1", "x");
  const std::string other = outside.write("keep", "x");
  test::ScopedEnv env({{"TMPDIR", (tmp.path() + "///").c_str()}});
  EXPECT_FALSE(DeleteTempFiles(other));
  EXPECT_TRUE(std::filesystem::exists(other));
  // Lexically cleaned before the prefix test: this names a file outside the temporary directory.
  const std::string escaping = tmp.path() + "/../" + std::filesystem::path(outside.path()).filename().string() + "/keep";
  EXPECT_FALSE(DeleteTempFiles(escaping));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_FALSE(DeleteTempFiles(inside));
  EXPECT_FALSE(std::filesystem::exists(inside));
  EXPECT_TRUE(DeleteTempFiles(inside));  // already gone: the removal's error
}

// The name of a hand-off file may be swapped for a link, or for another file, between its creation and its
// opening: only the file holding exactly what was written is passed on.
TEST(TempFiles, OpensOnlyTheFileThatWasWrittenAndRemovesItsName) {
  test::TempDir dir;
  const std::string secret = dir.write("secret", "root only");
  const std::string text = "{\n \"user\": \"nobody\"\n}";
  const std::string path = dir.file("ferrygate-1");
  struct Case {
    const char* name;
    std::function<void()> place;
    bool ok;
  } cases[] = {
      {"the written file", [&] { dir.write("ferrygate-1", text); }, true},
      {"a symbolic link", [&] { std::filesystem::create_symlink(secret, path); }, false},
      {"a hard link", [&] { std::filesystem::create_hard_link(secret, path); }, false},
      {"other content", [&] { dir.write("ferrygate-1", text + " "); }, false},
      {"a shorter text", [&] { dir.write("ferrygate-1", "{}"); }, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path);
    c.place();
    const Result<int> fd = openAndUnlink(path, text);
    EXPECT_EQ(fd.ok(), c.ok) << c.name;
    if (fd.ok()) {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
      char buffer[64] = {};
      EXPECT_EQ(pread(fd.value(), buffer, sizeof buffer, 0), static_cast<ssize_t>(text.size()));
      EXPECT_EQ(std::string(buffer), text);
      close(fd.value());
    } else {
      EXPECT_TRUE(std::filesystem::is_symlink(path) || std::filesystem::exists(path)) << c.name << ": name kept";
    }
  }
  EXPECT_EQ(test::ReadFile(secret), "root only");
}

TEST(Executable, LocatesThroughPathAndRefusesRelativeElements) {
  test::TempDir dir;
  const std::string program = dir.write("bin/fg-prog", "#!/bin/sh\n");
  chmod(program.c_str(), 0755);
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());

  struct Case {
    std::string path, word;
    bool ok;
  } cases[] = {
      {dir.path() + "/bin", "fg-prog", true},
      {"/usr/bin:" + dir.path() + "/bin", "fg-prog", true},
      {"bin", "fg-prog", false},
      {"/nonexistent::" + dir.path() + "/bin", "fg-prog", true},  // the empty element has no match here
      {"/usr/bin", "fg-prog", false},
      {"", "./bin/fg-prog", true},
      {"", "bin/fg-prog", true},
      {"", "bin", false},  // a directory
  };
  for (const auto& c : cases) {
    test::ScopedEnv env({{"PATH", c.path.c_str()}});
    auto r = locateExecutable(c.word);
    EXPECT_EQ(r.ok(), c.ok) << c.path << " " << c.word;
    if (c.ok && r.ok()) {
      EXPECT_EQ(r.value(), program);
    }
  }
  {
    // The current directory holds the program: an empty element or "." finds it and is refused.
    std::filesystem::current_path(dir.path() + "/bin");
    for (const char* path : {":/usr/bin", ".", "/usr/bin::"}) {
      test::ScopedEnv env({{"PATH", path}});
      auto r = locateExecutable("fg-prog");
      ASSERT_FALSE(r.ok()) << path;
      EXPECT_NE(r.error().text.find("relative to current directory"), std::string::npos);
    }
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace ferrygate
