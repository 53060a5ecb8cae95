// SPDX-License-Identifier: BSD-2-Clause
// Finding and reading the configuration file, through the built binary: every failure's message and status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/case_name.h"
#include "support/environment.h"
#include "support/process.h"

namespace ferrygate::test {
namespace {

// Each test runs the program with a chosen argument list, working directory and environment, and
// compares the exit status and the text on standard error with what it expects. Status 3 goes with
// a file that was named or found but could not be used, status 2 with no candidate at all. The
// tests plant candidates in temporary directories standing for the home and the program directory,
// often as a directory named ferrygate.json, because the resulting error names the candidate that
// was picked. `run` starts the program and `aborted` builds the expected text for status 3.
std::string aborted(const std::string& path, const std::string& error) {
  return "ABORTED: Failed to read configuration file: " + path + ".\n         Error: " + error + ".\n";
}

const char* const kNotFound = "ABORTED: Cannot find configuration file.\n";

// This path is outside the test's control, so tests that expect no candidate skip themselves when
// it exists.
bool systemConfigExists() {
  struct stat st {};
  return ::stat("/etc/ferrygate/config.json", &st) == 0;
}

// A directory holding a link to the built binary, so that the program directory is one the test controls.
struct Installed {
  // Must stay ahead of `program`, whose initializer calls `dir.file`: members are initialized in
  // declaration order.
  TempDir dir;
  std::string program = dir.file("ferrygate");
  Installed() { ::symlink(binaryPath().c_str(), program.c_str()); }
};

RunResult run(std::vector<std::string> args, const std::string& cwd = "",
              std::map<std::string, std::optional<std::string>> env = {}, const std::string& program = "") {
  args.push_back("--mono");
  return runProgram({.args = args, .program = program, .env = env, .cwd = cwd});
}

// A working directory of configuration files that fail, each in its own way.
class ConfigOptionFailures : public ::testing::Test {
 protected:
  // One plain file to misuse as a directory, one syntax error (the trailing comma), one
  // well-formed file with a string where a number belongs, and one of zero bytes.
  void SetUp() override {
    dir_.write("file", "{}");
    dir_.write("sub/bad.json", R"({"user":"a",})");
    dir_.write("sub/port.json", R"({"tunnels":[{"listen":{"port":"443"}}]})");
    dir_.write("sub/empty.json", "");
  }
  TempDir dir_;
};

struct FailureCase {
  std::string name;
  // `error` leaves out the closing period, which `aborted` adds.
  std::string config, path, error;  // "$" stands for the working directory
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase; without it a failure prints the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class NameTheAbsolutePath : public ConfigOptionFailures, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NameTheAbsolutePath, Case) {
  const FailureCase& c = GetParam();
  // The working directory is the fixture's, so a relative name such as "sub/port.json" must be
  // reported as "$/sub/port.json".
  const RunResult r = run({"--config", withPath(c.config, dir_.path())}, dir_.path());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, aborted(withPath(c.path, dir_.path()), withPath(c.error, dir_.path())));
}

// The expected paths are cleaned as well as absolute: "./sub/../sub" is reported as "$/sub", and
// the doubled slash in "$//file/x" becomes a single one.
INSTANTIATE_TEST_SUITE_P(
    ConfigLookup, NameTheAbsolutePath,
    ::testing::Values(FailureCase{"missing", "nothere.json", "$/nothere.json",
                                  "stat $/nothere.json: no such file or directory"},
                      FailureCase{"a directory", "./sub/../sub", "$/sub", "$/sub isn't a file"},
                      FailureCase{"below a file", "$//file/x", "$/file/x", "stat $/file/x: not a directory"},
                      FailureCase{"a wrong type", "sub/port.json", "$/sub/port.json",
                                  "json: cannot unmarshal string into field tunnels[0].listen.port of type int64"}),
    ByCaseName());

class NameTheAbsolutePathWithTheJsonError : public ConfigOptionFailures,
                                            public ::testing::WithParamInterface<std::string> {};

TEST_P(NameTheAbsolutePathWithTheJsonError, Case) {
  const std::string& name = GetParam();
  const RunResult r = run({"--config", name}, dir_.path());
  EXPECT_EQ(r.status, 3);
  // Not built with `aborted`, which would end the message right after the error; the parser's
  // wording after "json: " is left open.
  const std::string start =
      "ABORTED: Failed to read configuration file: " + dir_.file(name) + ".\n         Error: json: ";
  EXPECT_EQ(r.err.substr(0, start.size()), start) << r.err;
}

// The parameter is a bare string, and gtest takes only letters, digits and underscores in a test
// name, so the path goes through `caseName`.
INSTANTIATE_TEST_SUITE_P(ConfigLookup, NameTheAbsolutePathWithTheJsonError,
                         ::testing::Values("sub/bad.json", "sub/empty.json"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return caseName(p.param); });

TEST(ConfigLookup, MissingConfigOptionDoesNotFallBackToTheDefaults) {
  TempDir home;
  // A usable file in the home directory: if the program fell back to it, the status and message
  // below would differ.
  home.write("ferrygate.json", "{}");
  const RunResult r = run({"--config", home.file("none.json")}, "", {{"HOME", home.path()}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, aborted(home.file("none.json"), "stat " + home.file("none.json") + ": no such file or directory"));
}

TEST(ConfigLookup, NoCandidateFoundEndsWithStatusTwo) {
  if (systemConfigExists()) GTEST_SKIP() << "/etc/ferrygate/config.json exists on this machine";
  Installed bin;
  TempDir home;
  const RunResult r = run({}, "", {{"HOME", home.path()}}, bin.program);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kNotFound);
  // An empty --config is the same as none.
  const RunResult empty = run({"--config="}, "", {{"HOME", home.path()}}, bin.program);
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, kNotFound);
}

TEST(ConfigLookup, UnreadableHomeCandidateIsFatalEvenWhenALaterOneExists) {
  Installed bin;
  // The later candidate is a regular file, so falling through to it would not give the error
  // expected below.
  bin.dir.write("ferrygate.json", "{}");
  TempDir home;
  ::mkdir(home.file("ferrygate.json").c_str(), 0755);
  // The trailing slash on HOME must not show up as a doubled slash in the reported path.
  const RunResult r = run({}, "", {{"HOME", home.path() + "/"}}, bin.program);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, aborted(home.file("ferrygate.json"), home.file("ferrygate.json") + " isn't a file"));

  // The same rule for the program directory, reached through PATH by a bare program name.
  TempDir emptyHome;
  ::mkdir(bin.dir.file("sub").c_str(), 0755);
  const std::string dirCandidate = bin.dir.file("sub/ferrygate.json");
  ::mkdir(dirCandidate.c_str(), 0755);
  ::symlink(binaryPath().c_str(), bin.dir.file("sub/fg").c_str());
  // With the bare name "fg" the directory has to come from PATH, whose first entry does not hold
  // the program. The empty home leaves the directory beside the link as the one to report.
  const RunResult viaPath =
      runProgram({.args = {"--mono"},
                  .program = bin.dir.file("sub/fg"),
                  .argv0 = "fg",
                  .env = {{"HOME", emptyHome.path()}, {"PATH", "/nonexistent:" + bin.dir.file("sub")}}});
  EXPECT_EQ(viaPath.status, 3);
  EXPECT_EQ(viaPath.err, aborted(dirCandidate, dirCandidate + " isn't a file"));
}

TEST(ConfigLookup, HomeComesFromThePasswdEntryWhenHomeIsUnset) {
  Installed bin;
  TempDir tools, home;
  ::mkdir(home.file("ferrygate.json").c_str(), 0755);
  // Stands in for the system's getent and answers only a "passwd" query. The sixth field is the
  // home directory, given with two trailing slashes that the reported path must not keep.
  writeScript(tools, "getent",
              "[ \"$1\" = passwd ] && echo 'u:x:" + std::to_string(::getuid()) + ":0:c:" + home.path() + "//:/bin/sh'");
  // No value stands for an unset HOME; an empty one must lead to the same passwd lookup.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const RunResult r = run({}, "", {{"HOME", value}, {"PATH", tools.path()}}, bin.program);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, aborted(home.file("ferrygate.json"), home.file("ferrygate.json") + " isn't a file"));
  }
}

TEST(ConfigLookup, FailedDirectoryLookupsAreWarnings) {
  if (systemConfigExists()) GTEST_SKIP() << "/etc/ferrygate/config.json exists on this machine";
  TempDir emptyPath;
  // PATH holds one empty directory, so neither the shell for the home lookup nor the program's own
  // name can be found. Both failures are only warnings, home first, and the search still ends in
  // the usual status 2.
  const RunResult r = runProgram({.args = {"--mono"},
                                  .argv0 = "ferrygate-not-on-path",
                                  .env = {{"HOME", std::nullopt}, {"PATH", emptyPath.path()}}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "WARNING: Failed to fetch home path.\n         Error: lookup sh: executable file not found in PATH.\n"
            "WARNING: Failed to fetch executable path.\n         Error: lookup ferrygate-not-on-path: executable "
            "file not found in PATH.\n" +
                std::string(kNotFound));
}

}  // namespace
}  // namespace ferrygate::test
