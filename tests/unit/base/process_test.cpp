// SPDX-License-Identifier: BSD-2-Clause
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/process.h"
#include "support/environment.h"

namespace ferrygate {
namespace {

using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::writeScript;

// Runs small shell scripts in temporary directories to check program lookup, process start, output
// capture and exit reporting. PATH and the working directory belong to the whole test process, so
// they are changed through scoped objects kept in narrow blocks. runProcess hands back output and
// status together, while startProcess gives only a pid that waitProcess then turns into a status.
TEST(Process, LooksProgramsUpLikeAShell) {
  TempDir first, second;
  first.write("tool", "not executable");
  const std::string tool = writeScript(second, "tool", "exit 0");
  const std::string dirTool = writeScript(first, "sub/x", "exit 0");
  {
    // The double colon makes an empty middle entry, so the search tries first, the working
    // directory and then second. The expected result needs a working directory without an
    // executable called tool.
    ScopedEnv env{{"PATH", first.path() + "::" + second.path()}};
    EXPECT_EQ(lookPath("tool").value(), tool);  // the first entry's file is not executable
    EXPECT_EQ(lookPath("missing").error().errnum, ENOENT);
    EXPECT_EQ(lookPath(dirTool).value(), dirTool);
    EXPECT_FALSE(lookPath(first.file("tool")));  // a name with "/" is checked, not searched
    EXPECT_FALSE(lookPath(first.file("sub")));   // a directory
    EXPECT_FALSE(lookPath(first.file("nothing")));
    EXPECT_FALSE(lookPath("sub"));
  }
  {
    ScopedEnv env{{"PATH", "/nonexistent:"}};  // the empty entry is the working directory
    ScopedCwd cwd(second.path());
    EXPECT_EQ(lookPath("tool").value(), "./tool");
  }
  // There is no built-in list to fall back on: without PATH even sh is not found.
  ScopedEnv env{{"PATH", std::nullopt}};
  EXPECT_EQ(lookPath("sh").error().errnum, ENOENT);
}

TEST(Process, RunsWithChosenStandardFilesAndEnvironment) {
  TempDir dir;
  const std::string script =
      writeScript(dir, "probe", "printf 'out:%s:%s:%s' \"$1\" \"$FG_PROBE\" \"$(cat)\"; printf 'err' >&2; exit 3");
  ScopedEnv env{{"FG_PROBE", "inherited"}};

  // The argument list starts with the program's own name, so the script sees "a b" as $1. No
  // environment is given, so FG_PROBE is inherited, and the null input ends cat at once, which
  // leaves the last field empty.
  Result<ProcessOutput> run =
      runProcess({script, {"probe", "a b"}, std::nullopt, Stdio::null(), Stdio::capture(), Stdio::capture()});
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run.value().out, "out:a b:inherited:");
  EXPECT_EQ(run.value().err, "err");
  EXPECT_EQ(run.value().status.code, 3);
  EXPECT_EQ(exitError("probe", run.value().status).text, "probe: exit status 3");

  const std::string input = dir.write("input", "from file");
  const int fd = ::open(input.c_str(), O_RDONLY);
  // The given environment wins over the inherited FG_PROBE, and $1 is empty because only the
  // program name is passed. The script still writes to stderr, but a null stream leaves err empty.
  run = runProcess({script,
                    {"probe"},
                    std::vector<std::string>{"FG_PROBE=explicit"},
                    Stdio::descriptor(fd),
                    Stdio::capture(),
                    Stdio::null()});
  ::close(fd);
  ASSERT_TRUE(run);
  EXPECT_EQ(run.value().out, "out::explicit:from file");
  EXPECT_EQ(run.value().err, "");
}

TEST(Process, ReportsStartFailuresAndSignals) {
  TempDir dir;
  const Result<ProcessOutput> missing = runProcess({dir.file("none"), {"none"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "exec " + dir.file("none") + ": no such file or directory");
  EXPECT_EQ(missing.error().errnum, ENOENT);

  const std::string script = writeScript(dir, "quiet", "exit 0");
  // The last member is a function run before the program. Its nonzero result is taken as an errno
  // value and becomes the error of the start.
  const Result<ProcessOutput> refused = runProcess({script, {"quiet"}, std::nullopt, {}, {}, {}, [] { return EPERM; }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().errnum, EPERM);

  // The function runs in the child, so the kill ends the child and not the test. The start still
  // counts as a success, and the signal shows only in the status from waitProcess.
  const Result<pid_t> pid = startProcess({script, {"quiet"}, std::nullopt, {}, {}, {}, [] {
                                            ::kill(::getpid(), SIGKILL);
                                            return 0;
                                          }});
  ASSERT_TRUE(pid);
  const Result<ExitStatus> status = waitProcess(pid.value());
  ASSERT_TRUE(status);
  EXPECT_EQ(status.value().signal, SIGKILL);
  EXPECT_EQ(exitError("quiet", status.value()).text, "quiet: killed by signal 9");

  // startProcess returns just a pid and has no place for captured output, so it refuses a captured
  // stream.
  EXPECT_FALSE(startProcess({script, {"quiet"}, std::nullopt, {}, Stdio::capture()}));
}

TEST(Process, CapturesLargeOutputOnBothStreams) {
  TempDir dir;
  // Both sizes are larger than the usual 64 KiB pipe buffer on Linux. A parent that read stdout to
  // its end first would hang, because the child keeps stdout open while it blocks on writing to
  // stderr.
  const std::string script = writeScript(dir, "loud", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2");
  const Result<ProcessOutput> run =
      runProcess({script, {"loud"}, std::nullopt, Stdio::null(), Stdio::capture(), Stdio::capture()});
  ASSERT_TRUE(run);
  EXPECT_EQ(run.value().out.size(), 300000u);
  EXPECT_EQ(run.value().err.size(), 200000u);
  EXPECT_TRUE(run.value().status.success());
}

}  // namespace
}  // namespace ferrygate
