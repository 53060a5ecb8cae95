// SPDX-License-Identifier: BSD-2-Clause
// The hand-off file leaves nothing in the temporary directory, however TMPDIR is spelled: not when a step
// of the first process fails after the file was made, and not when the daemon process removes the file
// it was given.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/config_json.h"
#include "support/handoff_start.h"
#include "support/net.h"
#include "support/process.h"

namespace ferrygate::test {
namespace {

// One spelling of the temporary directory "tmp" of the install; "$" stands for the install's directory,
// which is also the working directory, so relative spellings name the same place.
struct Spelling {
  std::string name, tmpdir;
};

const Spelling kSpellings[] = {
    {"absolute", "$/tmp"},
    {"trailing slash", "$/tmp/"},
    {"trailing dot", "$/tmp/."},
    {"trailing dot slash", "$/tmp/./"},
    {"through a parent", "$/tmp/../tmp"},
    {"relative", "tmp"},
    {"relative with dot", "./tmp"},
    {"relative trailing dot", "tmp/."},
};

// What a case runs, and the fatal report it ends with.
enum class Step {
  writeFails,
  ownerChangeFails,
  executableNotFound,
  startFails,
  daemonNamedThroughTmpdir,
  daemonNamedAbsolutely
};

struct StepCase {
  std::string name;
  Step step;
  std::string report;
};

const StepCase kSteps[] = {
    {"the write fails", Step::writeFails, "ABORTED: Failed to create temporary file."},
    {"the owner change fails", Step::ownerChangeFails, "ABORTED: Failed to create temporary file."},
    {"the executable is not found", Step::executableNotFound, "ABORTED: Failed to fetch ferrygate exectable path."},
    {"the daemon cannot start", Step::startFails, "ABORTED: Failed to start daemon process."},
    {"the daemon removes its file named through TMPDIR", Step::daemonNamedThroughTmpdir,
     "ABORTED: No tunnels were activated."},
    {"the daemon removes its file named absolutely", Step::daemonNamedAbsolutely,
     "ABORTED: No tunnels were activated."},
};

void PrintTo(const Spelling& s, std::ostream* os) { *os << s.tmpdir; }
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

using CleanupCase = std::tuple<Spelling, StepCase>;

std::string cleanupCaseName(const testing::TestParamInfo<CleanupCase>& info) {
  return caseName(std::get<1>(info.param).name + " TMPDIR " + std::get<0>(info.param).name);
}

class HandOffLeavesNothing : public ::testing::TestWithParam<CleanupCase> {
 protected:
  // Everything in the install's temporary directory.
  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(install_.tmp())) names.push_back(e.path().filename());
    return names;
  }
  std::string config(const Json& json) const { return writeConfig(install_.work(), json); }

  // The run of the case's step with TMPDIR spelled `tmpdir`.
  RunResult run(Step step, const std::string& tmpdir) const {
    const std::string work = install_.work().path();
    RunOptions run{.program = install_.program(), .env = {{"TMPDIR", tmpdir}}, .cwd = work};
    Json json = configJson({tunnelJson(freePort(), 9)});
    switch (step) {
      case Step::writeFails:
        // Files may not grow at all, and the signal that would end the process instead is ignored.
        run.args = {"-c", "ulimit -f 0 && trap '' XFSZ && exec \"$@\"", "sh", install_.program()};
        run.program = "/bin/sh";
        break;
      case Step::ownerChangeFails:
        // An unprivileged first process may not give the file to root.
        json["user"] = "root";
        if (geteuid() == 0) {
          run.args = {"--reuid=65534", "--regid=65534", "--clear-groups", install_.program()};
          run.program = "/usr/bin/setpriv";
        }
        break;
      case Step::executableNotFound:
        run.argv0 = "fg-not-on-path";
        run.env["PATH"] = emptyPath_.path();
        break;
      case Step::startFails: {
        // A copy of the program in a directory only root may enter: nobody cannot run it.
        const std::string hidden = install_.work().file("private/ferrygate");
        std::filesystem::create_directories(install_.work().file("private"));
        std::filesystem::permissions(install_.work().file("private"), std::filesystem::perms::owner_all);
        std::filesystem::copy_file(binaryPath(), hidden);
        run.program = hidden;
        json["user"] = "nobody";
        break;
      }
      case Step::daemonNamedThroughTmpdir:
      case Step::daemonNamedAbsolutely: {
        // Its one tunnel cannot listen on a port already taken, so the daemon ends by itself.
        writeConfig(install_.work(), configJson({tunnelJson(backend_.port(), backend_.port())}), "tmp/b.json");
        const std::string named = step == Step::daemonNamedAbsolutely ? work + "/tmp/./b.json" : tmpdir + "/b.json";
        run.args = {"--mono", "--daemon", "--config", named};
        return runProgram(run);
      }
    }
    run.args.insert(run.args.end(), {"--mono", "--config", config(json)});
    return runProgram(run);
  }

  HandOffInstall install_;
  TempDir emptyPath_;
  Server backend_{echoBack};
};

TEST_P(HandOffLeavesNothing, Case) {
  const auto& [spelling, c] = GetParam();
  if (c.step == Step::startFails && geteuid() != 0) GTEST_SKIP() << "needs root to start a daemon as nobody";
  const std::string tmpdir = withPath(spelling.tmpdir, install_.work().path());
  const RunResult r = run(c.step, tmpdir);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Failed to delete"), std::string::npos) << r.err;
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{}) << "TMPDIR " << tmpdir;
}

INSTANTIATE_TEST_SUITE_P(HandOff, HandOffLeavesNothing,
                         ::testing::Combine(::testing::ValuesIn(kSpellings), ::testing::ValuesIn(kSteps)),
                         cleanupCaseName);

}  // namespace
}  // namespace ferrygate::test
