// SPDX-License-Identifier: BSD-2-Clause
// Queued console reports at the end of the process: what was queued comes out before the last words, in
// order, and a console that does not read cannot keep the process from ending.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/console.h"
#include "support/process.h"

namespace ferrygate {
namespace {

constexpr int kReports = 300;

std::string reportText(int i) { return "WARNING: report " + std::to_string(i) + "\n"; }

void report(int times) {
  for (int i = 0; i < times; ++i) OutputError(false, kWarning, true, "report %d", {i % kReports});
}

TEST(ConsoleQueue, QueuedReportsComeOutInOrderBeforeTheEnd) {
  std::string queued;
  for (int i = 0; i < kReports; ++i) queued += reportText(i);
  struct End {
    const char* name;
    void (*end)();
    int status;
    std::string last;
  };
  const End ends[] = {
      {"fatal report", [] { OutputError(true, 4, true, "No tunnels were activated."); }, 4,
       "ABORTED: No tunnels were activated.\n"},
      {"signal exit", [] { exitWithNewline(0); }, 0, ""},
  };
  for (const End& e : ends) {
    const test::RunResult got = test::runInChild([&] {
      queueConsoleReports(true);
      report(kReports);
      e.end();
      return 99;
    });
    EXPECT_EQ(got.err, queued + e.last) << e.name;
    EXPECT_EQ(got.out, "\n") << e.name;
    EXPECT_EQ(got.status, e.status) << e.name;
  }
}

// Standard error on a full pipe that nobody reads: the reports are queued or dropped without waiting, and the
// fatal report still ends the process with its status and the line feed on standard output.
TEST(ConsoleQueue, StalledConsoleDoesNotKeepTheProcessFromEnding) {
  const test::RunResult got = test::runInChild([] {
    int stalled[2];
    if (pipe(stalled) != 0 || dup2(stalled[1], STDERR_FILENO) < 0) return 98;
    fcntl(stalled[1], F_SETPIPE_SZ, 4096);
    queueConsoleReports(true);
    report(10 * kReports);
    OutputError(true, 4, true, "No tunnels were activated.");
    return 99;
  });
  EXPECT_FALSE(got.timedOut);
  EXPECT_EQ(got.status, 4);
  EXPECT_EQ(got.out, "\n");
}

}  // namespace
}  // namespace ferrygate
