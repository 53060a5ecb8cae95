// SPDX-License-Identifier: BSD-2-Clause
#include "base/console.h"

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/process.h"

namespace ferrygate {
namespace {

// Each report runs in a forked child so that fatal ones can end it; the child's status tells what
// happened: the report's own status for a fatal one, else kReturned (OutputError) or
// kReportedError / kNoError (CheckError's result).
constexpr int kReturned = 20, kReportedError = 21, kNoError = 22;

// One report and what it must leave behind. The tables fill this by position, so moving or
// inserting a field shifts the values after it; err and out have the same type, and swapping them
// would still compile.
struct Report {
  const char* name;
  bool fatal;
  // What the report is called with; exitStatus is what the child then ends with. They agree for
  // fatal reports, while a warning that returns ends the child with kReturned.
  int status;
  bool plain;
  std::string format;
  FormatArgs args;
  bool check = false;          // CheckError instead of OutputError
  std::optional<Error> error;  // for CheckError
  std::string err, out;
  int exitStatus;
};

// A fatal report ends the child inside the call, so the return statements are reached only by
// reports that come back. The codes 20 to 22 differ from the statuses 0, 2, 3 and 4 of the fatal
// cases, so a fatal report that wrongly returned would show up as a wrong status.
test::RunResult run(const Report& r) {
  return test::runInChild([&] {
    if (!r.check) {
      OutputError(r.fatal, r.status, r.plain, r.format, r.args);
      return kReturned;
    }
    return CheckError(r.error, r.fatal, r.status, r.plain, r.format, r.args) ? kReportedError : kNoError;
  });
}

void PrintTo(const Report& r, std::ostream* os) { *os << r.name; }

class Reports : public ::testing::TestWithParam<Report> {};

// Both streams are compared byte for byte, colour sequences included.
TEST_P(Reports, WriteTheirLinesAndEndAsAsked) {
  const Report& r = GetParam();
  const test::RunResult got = run(r);
  EXPECT_EQ(got.err, r.err) << r.name;
  EXPECT_EQ(got.out, r.out) << r.name;
  EXPECT_EQ(got.status, r.exitStatus) << r.name;
}

// Status 0 gives SUCCESS and kWarning gives WARNING, while the fatal reports with status 4 give
// ABORTED. Fatal reports also put a line feed on standard output; the others leave it empty. In
// colour, %s, %d and %v each switch to their own colour, and the text's colour is set again right
// after, even when nothing follows, as in "Listening on %s". %q adds quotes but no colour, and %%
// becomes a single %.
const Report kKinds[] = {
    {"plain warning",
     false,
     kWarning,
     true,
     "Failed to dial to backend server: %s.",
     {"refused"},
     false,
     {},
     "WARNING: Failed to dial to backend server: refused.\n",
     "",
     kReturned},
    {"plain success, fatal",
     true,
     0,
     true,
     "Done with %d tunnels.",
     {3},
     false,
     {},
     "SUCCESS: Done with 3 tunnels.\n",
     "\n",
     0},
    {"plain aborted",
     true,
     4,
     true,
     "Failed to start daemon process.",
     {},
     false,
     {},
     "ABORTED: Failed to start daemon process.\n",
     "\n",
     4},
    {"plain non-fatal success", false, 0, true, "started", {}, false, {}, "SUCCESS: started\n", "", kReturned},
    {"coloured aborted, no placeholder",
     true,
     4,
     false,
     "Failed to start daemon process.",
     {},
     false,
     {},
     "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mFailed to start daemon process.\x1b[0m\n",
     "\n",
     4},
    {"coloured warning, every verb",
     false,
     kWarning,
     false,
     "<%s:%d> %v %q 100%%",
     {"a", 5, "v", "q"},
     false,
     {},
     "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208m<\x1b[38;5;32ma\x1b[38;5;208m:\x1b[38;5;36m5\x1b[38;5;208m> "
     "\x1b[38;5;2mv\x1b[38;5;208m \"q\" 100%\x1b[0m\n",
     "",
     kReturned},
    {"coloured success",
     false,
     0,
     false,
     "Listening on %s",
     {":443"},
     false,
     {},
     "\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mListening on \x1b[38;5;32m:443\x1b[38;5;28m\x1b[0m\n",
     "",
     kReturned},
    {"coloured fatal success",
     true,
     0,
     false,
     "bye",
     {},
     false,
     {},
     "\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mbye\x1b[0m\n",
     "\n",
     0},
};

INSTANTIATE_TEST_SUITE_P(ReportsByKindInBothForms, Reports, ::testing::ValuesIn(kKinds), test::ByCaseName());

// The %s and %d must come out as they are: the error text is data, and read as a format it would
// use up arguments such as "f.json" and 7. It stands before kChecks because that table copies it
// while being initialised.
const Error kPercent{"open /x/100%s%d: no such file or directory"};

// The error goes on a second line, indented by nine blanks to line up with the text after
// "WARNING: " or "ABORTED: ", and gets a full stop. Without an error nothing is written and even a
// fatal check returns, hence kNoError in the last two rows.
const Report kChecks[] = {
    {"plain fatal",
     true,
     3,
     true,
     "Cannot read %s (%d)",
     {"f.json", 7},
     true,
     kPercent,
     "ABORTED: Cannot read f.json (7)\n         Error: open /x/100%s%d: no such file or directory.\n",
     "\n",
     3},
    {"plain warning",
     false,
     kWarning,
     true,
     "Cannot read %s",
     {"f.json"},
     true,
     Error{"gone"},
     "WARNING: Cannot read f.json\n         Error: gone.\n",
     "",
     kReportedError},
    {"coloured warning",
     false,
     kWarning,
     false,
     "Cannot read %s (%d)",
     {"f.json", 7},
     true,
     kPercent,
     "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mCannot read \x1b[38;5;32mf.json\x1b[38;5;208m "
     "(\x1b[38;5;36m7\x1b[38;5;208m)\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196m"
     "open /x/100%s%d: no such file or directory\x1b[38;5;196m.\x1b[0m\n",
     "",
     kReportedError},
    {"coloured fatal",
     true,
     2,
     false,
     "Load",
     {},
     true,
     Error{"bad"},
     "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mLoad\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m"
     "\x1b[38;5;196mbad\x1b[38;5;196m.\x1b[0m\n",
     "\n",
     2},
    {"no error, fatal", true, 2, false, "Load %s", {"x"}, true, std::nullopt, "", "", kNoError},
    {"no error, plain warning", false, kWarning, true, "Load", {}, true, std::nullopt, "", "", kNoError},
};

// The same test body runs over a second table; the prefix has to differ from the first one's to
// keep the test names unique.
INSTANTIATE_TEST_SUITE_P(CheckErrorAppendsTheErrorText, Reports, ::testing::ValuesIn(kChecks), test::ByCaseName());

}  // namespace
}  // namespace ferrygate
