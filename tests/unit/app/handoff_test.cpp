// SPDX-License-Identifier: BSD-2-Clause
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "app/executable.h"
#include "app/handoff.h"
#include "app/temp_files.h"
#include "app/user_ids.h"
#include "config/model.h"
#include "support/case_name.h"
#include "support/environment.h"
#include "support/process.h"

namespace ferrygate {
namespace {

// Checks the steps that lead from a configured user to a daemon: turning id text and account names
// into numbers, building the hand-off text, passing it on through the descriptor of an unlinked
// temporary file, and finding a program through PATH. The parameterised cases pair an input with
// its expected outcome, and look at the value only when a success was both expected and returned.
// The tests change process-wide state: the global config, TMPDIR, PATH and the current directory.
// The scoped objects holding the last three live inside the lifetime of the test directories they
// name, so they are destroyed first.
struct IdCase {
  std::string text;
  bool ok;
  uint32_t value;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// IdCase. The quotes keep the empty text visible in a failure.
void PrintTo(const IdCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParsesUnsignedThirtyTwoBitDecimal : public ::testing::TestWithParam<IdCase> {};

TEST_P(ParsesUnsignedThirtyTwoBitDecimal, Case) {
  const IdCase& c = GetParam();
  auto r = parseId(c.text);
  EXPECT_EQ(r.ok(), c.ok);
  // An unexpected failure is already reported by the check above; this keeps value() from being
  // asked of a failed result.
  if (c.ok && r.ok()) {
    EXPECT_EQ(r.value(), c.value);
  }
}

// 4294967295 is 2^32 - 1, the largest id accepted; one more must be refused, not wrapped to 0. A
// sign is refused even where the number would fit, and so are an empty text and trailing letters.
INSTANTIATE_TEST_SUITE_P(UserIds, ParsesUnsignedThirtyTwoBitDecimal,
                         ::testing::Values(IdCase{"0", true, 0}, IdCase{"65534", true, 65534},
                                           IdCase{"4294967295", true, 4294967295u}, IdCase{"4294967296", false, 0},
                                           IdCase{"-1", false, 0}, IdCase{"+1", false, 0}, IdCase{"", false, 0},
                                           IdCase{"12a", false, 0}, IdCase{"99999999999", false, 0}),
                         [](const ::testing::TestParamInfo<IdCase>& p) {
                           // Test names must be unique and not empty, which "", "-1" and "+1"
                           // can't ensure by their text alone, so the index goes in too.
                           return test::caseName(p.index, p.param.text);
                         });

TEST(UserIds, ResolvesUsersAndGroupsByName) {
  auto root = GetUserIds("root", "");
  ASSERT_TRUE(root.ok()) << root.error().text;
  EXPECT_EQ(root.value().uid, 0u);
  EXPECT_EQ(root.value().gid, 0u);

  // A group that is named replaces the user's primary group: nobody with group root gives uid
  // 65534 and gid 0. The host's account database has to number nobody that way.
  auto nobody = GetUserIds("nobody", "root");
  ASSERT_TRUE(nobody.ok());
  EXPECT_EQ(nobody.value().uid, 65534u);
  EXPECT_EQ(nobody.value().gid, 0u);

  // Both names have to resolve: an unknown group fails the call even when the user exists.
  EXPECT_FALSE(GetUserIds("no-such-user-fg", "").ok());
  EXPECT_FALSE(GetUserIds("root", "no-such-group-fg").ok());
  EXPECT_EQ(GetUserIds("no-such-user-fg", "").error().text, "unknown user no-such-user-fg");
}

// An empty "user" becomes the invoking user, primary group and all, and the hand-off text carries the name
// in the indented layout the daemon reads back.
TEST(Preparation, EmptyUserIsTheInvokingUser) {
  // getpwuid returns static storage that a later account lookup may overwrite, so the name and the
  // group are copied out before prepareDaemon runs.
  const passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const std::string name = me->pw_name;
  const gid_t primary = me->pw_gid;
  // prepareDaemon takes its input from the global config and writes the resolved user name back
  // into it, so the test needs a default config here.
  config = Config{};
  const DaemonPlan plan = prepareDaemon();
  EXPECT_EQ(config.User, name);
  EXPECT_EQ(plan.uid, getuid());
  EXPECT_EQ(plan.gid, primary);
  // Compared as a whole: the empty group and the absent tunnels must be written out, as "" and
  // null, not left out.
  EXPECT_EQ(plan.handoffText, "{\n \"user\": \"" + name + "\",\n \"group\": \"\",\n \"tunnels\": null\n}");
  // Later tests in this process share config. The checks above are non-fatal, so this reset is
  // reached even when one of them fails.
  config = Config{};
}

// Names without their directory, in no particular order. "." and ".." are not listed, so an empty
// directory gives an empty vector.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// The hand-off comes back as a descriptor of a file whose name is already gone; the name it had (which
// /proc still shows) is the prefix and digits, in the temporary directory.
TEST(TempFiles, CreatesPrivateUnnamedFileWithPrefix) {
  test::TempDir dir;
  // With and without a trailing slash, TMPDIR must lead to the same kind of path; the search for
  // "//" below catches a doubled separator.
  for (const std::string& tmpdir : {dir.path(), dir.path() + "/"}) {
    test::ScopedEnv env({{"TMPDIR", tmpdir.c_str()}});
    const TempFile file = CreateTempByData("{\"user\": \"x\"}", 0600, getuid(), getgid(), "ferrygate-");
    ASSERT_FALSE(file.error) << file.error->text;
    EXPECT_TRUE(file.path.empty());
    // Descriptors 0 to 2 belong to the standard streams, which the hand-off must not occupy.
    ASSERT_GE(file.fd, 3);
    EXPECT_TRUE(entriesOf(dir.path()).empty());
    EXPECT_EQ(fcntl(file.fd, F_GETFD) & FD_CLOEXEC, 0) << "the daemon inherits it";
    EXPECT_EQ(fcntl(file.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    struct stat st {};
    ASSERT_EQ(fstat(file.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No links are left: the data lives only as long as a descriptor of it stays open.
    EXPECT_EQ(st.st_nlink, 0u);
    char text[64] = {};
    // The text has 13 bytes, so the zeroed buffer keeps it terminated. pread starts at offset 0
    // whatever the descriptor's own position is.
    EXPECT_EQ(pread(file.fd, text, sizeof text, 0), 13);
    EXPECT_EQ(std::string(text), "{\"user\": \"x\"}");

    std::error_code ec;
    // Has to come before close, which removes this /proc entry. The error_code form keeps a system
    // without /proc from throwing.
    const std::string was = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file.fd), ec);
    close(file.fd);
    if (ec) continue;  // no /proc
    EXPECT_EQ(was.find(dir.path() + "/ferrygate-"), 0u) << was;
    EXPECT_EQ(was.find("//"), std::string::npos) << was;
    // 11 is the slash plus the ten characters of "ferrygate-". What remains is, say, "123
    // (deleted)": 13 characters, the first non-digit at 3, which is 13 less the 10 of "
    // (deleted)".
    const std::string digits = was.substr(dir.path().size() + 11);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), digits.size() - 10) << was << ": then \" (deleted)\"";
  }
}

// The owner changes last, through the descriptor: when that fails (this process may not give files away),
// nothing is left, and no path comes back to remove.
TEST(TempFiles, OwnerChangeComesLastAndLeavesNothingOnFailure) {
  test::TempDir dir;
  test::ScopedEnv env({{"TMPDIR", dir.path().c_str()}});
  const TempFile file = CreateTempByData("x", 0640, 65534, 65534, "ferrygate-");
  EXPECT_TRUE(file.path.empty());
  EXPECT_TRUE(entriesOf(dir.path()).empty());
  // The same call must fail or succeed depending on who runs the test, so each branch checks its
  // own outcome.
  if (geteuid() != 0) {
    ASSERT_TRUE(file.error);
    // The message still names the file that was removed, although path comes back empty.
    EXPECT_EQ(file.error->text.find("chown " + dir.path() + "/ferrygate-"), 0u) << file.error->text;
    EXPECT_EQ(file.fd, -1);
    return;
  }
  ASSERT_FALSE(file.error) << file.error->text;
  struct stat st {};
  ASSERT_EQ(fstat(file.fd, &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  close(file.fd);
}

// A TMPDIR that doesn't exist must give an error, not a silent fallback to another directory.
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
  // The extra slashes must not spoil the prefix comparison: the file inside still has to be
  // recognised further down.
  test::ScopedEnv env({{"TMPDIR", (tmp.path() + "///").c_str()}});
  // A false result means no error, not that something was removed: a path outside is passed over
  // silently, so only the check that the file exists shows it was spared.
  EXPECT_FALSE(DeleteTempFiles(other));
  EXPECT_TRUE(std::filesystem::exists(other));
  // Lexically cleaned before the prefix test: this names a file outside the temporary directory.
  const std::string escaping =
      tmp.path() + "/../" + std::filesystem::path(outside.path()).filename().string() + "/keep";
  // The two test directories must be siblings for this: with /tmp/a and /tmp/b the path is
  // /tmp/a/../b/keep, which begins with /tmp/a but cleans to /tmp/b/keep.
  EXPECT_FALSE(DeleteTempFiles(escaping));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_FALSE(DeleteTempFiles(inside));
  EXPECT_FALSE(std::filesystem::exists(inside));
  EXPECT_TRUE(DeleteTempFiles(inside));  // already gone: the removal's error
}

// Runs in the test's directory, which holds bin/fg-prog; "$" in a case stands for that directory.
class Executable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program is only looked up, never run, so a first line is content enough; the mode set
    // next makes it executable.
    program_ = dir_.write("bin/fg-prog", "#!/bin/sh\n");
    chmod(program_.c_str(), 0755);
  }
  test::TempDir dir_;
  std::string program_;
};

struct LocateCase {
  std::string name;
  std::string path, word;  // PATH and the word looked up
  bool ok;                 // found as bin/fg-prog; otherwise an error
};

void PrintTo(const LocateCase& c, std::ostream* os) { *os << c.name; }

// Executable is already a ::testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class LocatesThroughPath : public Executable, public ::testing::WithParamInterface<LocateCase> {};

TEST_P(LocatesThroughPath, Case) {
  const LocateCase& c = GetParam();
  test::ScopedCwd cwd(dir_.path());
  test::ScopedEnv env({{"PATH", test::withPath(c.path, dir_.path())}});
  auto r = locateExecutable(c.word);
  EXPECT_EQ(r.ok(), c.ok);
  if (c.ok && r.ok()) {
    // Compared with the full path, so a word such as "./bin/fg-prog" must not come back as it was
    // typed.
    EXPECT_EQ(r.value(), program_);
  }
}

// The words with a slash run with an empty PATH, so they can only be found from the current
// directory. The relative element "bin" does hold the program and is still an error.
INSTANTIATE_TEST_SUITE_P(Executable, LocatesThroughPath,
                         ::testing::Values(LocateCase{"the only PATH element", "$/bin", "fg-prog", true},
                                           LocateCase{"the second PATH element", "/usr/bin:$/bin", "fg-prog", true},
                                           LocateCase{"relative PATH element", "bin", "fg-prog", false},
                                           // The empty element has no match here.
                                           LocateCase{"after an empty element", "/nonexistent::$/bin", "fg-prog", true},
                                           LocateCase{"not on PATH", "/usr/bin", "fg-prog", false},
                                           LocateCase{"dot-slash word", "", "./bin/fg-prog", true},
                                           LocateCase{"word with a slash", "", "bin/fg-prog", true},
                                           LocateCase{"a directory", "", "bin", false}),
                         test::ByCaseName());

// The current directory holds the program: an empty element or "." finds it and is refused.
class RefusesRelativeElements : public Executable, public ::testing::WithParamInterface<std::string> {};

TEST_P(RefusesRelativeElements, Case) {
  test::ScopedCwd cwd(dir_.file("bin"));
  test::ScopedEnv env({{"PATH", GetParam()}});
  auto r = locateExecutable("fg-prog");
  ASSERT_FALSE(r.ok());
  // The reason matters: a plain "not found" would also fail the lookup, but would hide that the
  // program was there and refused.
  EXPECT_NE(r.error().text.find("relative to current directory"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Executable, RefusesRelativeElements, ::testing::Values(":/usr/bin", ".", "/usr/bin::"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           return test::caseName(p.index, p.param);
                         });

}  // namespace
}  // namespace ferrygate
