// SPDX-License-Identifier: BSD-2-Clause
#include "app/options.h"

#include <gtest/gtest.h>

#include "app/usage.h"
#include "support/case_name.h"
#include "support/process.h"

namespace ferrygate {
namespace {

// The listing as the scanner must print it, written out in full.
const std::string kListing =
    "  -config string\n    \tSpecify a configuration file.\n"
    "  -daemon\n    \tCreate fork process with configured user and group (internal used).\n"
    "  -foreground\n    \tRunning in the foreground, don't create fork process.\n"
    "  -help\n    \tDisplay the usage.\n"
    "  -mono\n    \tDisable to colorize the output.\n"
    "  -passphrase\n    \tWhether to display pass phrase when displaying configuration.\n"
    "  -show-pid\n    \tShow process ID.\n"
    "  -showcfg\n    \tShow current configuration.\n"
    "  -version\n    \tDisplay version information.\n";

// want is a complete Options, so a case also fails when an option it doesn't mention has been
// changed from its default.
struct ScanCase {
  std::vector<std::string> args;
  Options want;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class ScansValues : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScansValues, Case) {
  const ScanCase& c = GetParam();
  const ScanOutcome got = scanArguments(c.args);
  const std::string shown = ::testing::PrintToString(c.args);
  EXPECT_FALSE(got.failure) << shown << ": " << got.failure.value_or("");
  EXPECT_FALSE(got.listingAsked) << shown;
  // Compared inside EXPECT_TRUE with the arguments as the message, so a failure shows the command
  // line and not the contents of Options.
  EXPECT_TRUE(got.values == c.want) << shown;
}

// A switch takes a value only after "=": in {"--mono", "false"} the word false is an operand, and
// mono stays true. --config takes the next argument whatever it looks like, "--mono" included. The
// name ends at the first "=", so -config=a=b gives "a=b". When an option is repeated the last one
// wins, even if it is empty. The first operand, "-" or "--" ends the scan, which is why "--bogus"
// after it is no error and "--version" after it has no effect.
const ScanCase kScanCases[] = {
    {{}, {}},
    {{"--mono"}, {.mono = true}},
    {{"-mono"}, {.mono = true}},
    {{"--mono", "false"}, {.mono = true}},
    {{"--mono", "--mono=0"}, {}},
    {{"--mono=false", "--showcfg"}, {.showCfg = true}},
    {{"--foreground", "--daemon", "--show-pid", "--showcfg", "--passphrase", "--help", "--version"},
     {.foreground = true,
      .daemon = true,
      .showPid = true,
      .showCfg = true,
      .showPassphrase = true,
      .help = true,
      .version = true}},
    {{"-help"}, {.help = true}},
    {{"--config", "--mono"}, {.configFile = "--mono"}},
    {{"--config", "a.json", "--mono"}, {.mono = true, .configFile = "a.json"}},
    {{"-config=a=b"}, {.configFile = "a=b"}},
    {{"--config", "x", "-config=y"}, {.configFile = "y"}},
    {{"--config=x", "--config="}, {}},
    {{"extra", "--version"}, {}},
    {{"-", "--version"}, {}},
    {{"--", "--version"}, {}},
    {{"--version", "--", "--bogus"}, {.version = true}},
    {{"--mono", "extra", "--bogus"}, {.mono = true}},
};

INSTANTIATE_TEST_SUITE_P(Options, ScansValues, ::testing::ValuesIn(kScanCases), test::ByArgs());

TEST(Options, SwitchValues) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    // The switch is first set to the opposite value, here and in the loop below. Without that, a
    // false spelling that was ignored would still pass, because mono is false by default.
    EXPECT_TRUE(scanArguments({"--mono=0", std::string("--mono=") + yes}).values.mono) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_FALSE(scanArguments({"--mono", std::string("-mono=") + no}).values.mono) << no;
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string line;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, Case) {
  const ErrorCase& c = GetParam();
  const ScanOutcome got = scanArguments(c.args);
  // The placeholder turns a missing failure into an ordinary mismatch that shows up in the output.
  EXPECT_EQ(got.failure.value_or("<none>"), c.line) << ::testing::PrintToString(c.args);
}

// Messages name the option with one dash however it was typed, and names are case-sensitive. The
// first error ends the scan, so a later bad value or -h goes unmentioned. An empty value is an
// error for a switch, though --config= is accepted. In a quoted value, control bytes, quotes and
// backslashes are escaped; the valid UTF-8 pair c3 a9 passes unchanged, while the lone byte ff,
// which is not valid UTF-8, becomes \xff.
const ErrorCase kErrorCases[] = {
    {{"---mono"}, "bad flag syntax: ---mono"},
    {{"-=x"}, "bad flag syntax: -=x"},
    {{"--=mono"}, "bad flag syntax: --=mono"},
    {{"--bogus"}, "flag provided but not defined: -bogus"},
    {{"--bogus=1"}, "flag provided but not defined: -bogus"},
    {{"--Mono"}, "flag provided but not defined: -Mono"},
    {{"--mono=yes"}, "invalid boolean value \"yes\" for -mono: parse error"},
    {{"--mono="}, "invalid boolean value \"\" for -mono: parse error"},
    {{"-showcfg=1=1"}, "invalid boolean value \"1=1\" for -showcfg: parse error"},
    {{"--mono=\x01\"\\\n\xc3\xa9\xff"},
     "invalid boolean value \"\\x01\\\"\\\\\\n\xc3\xa9\\xff\" for -mono: parse error"},
    {{"--config"}, "flag needs an argument: -config"},
    {{"--mono", "-config"}, "flag needs an argument: -config"},
    {{"--bogus", "--mono=yes"}, "flag provided but not defined: -bogus"},
    {{"--bogus", "-h"}, "flag provided but not defined: -bogus"},
};

INSTANTIATE_TEST_SUITE_P(Options, Errors, ::testing::ValuesIn(kErrorCases), test::ByArgs());

TEST(Options, ListingAsked) {
  // -h is not the --help switch, which only sets a value: it asks for the listing, with or without
  // a value of its own, and ends the scan, so the "--bogus" after it is not reported.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"--h"}, {"-h=1"}, {"--mono", "-h", "--bogus"}}) {
    const ScanOutcome got = scanArguments(args);
    EXPECT_TRUE(got.listingAsked) << ::testing::PrintToString(args);
    EXPECT_FALSE(got.failure) << ::testing::PrintToString(args);
  }
  EXPECT_EQ(optionListing("prog"), "Usage of prog:\n" + kListing);
}

// Through the binary: the line, the listing named after argv[0], the status, nothing on standard output.
struct EndCase {
  std::vector<std::string> args;
  // Only what precedes the listing; the test appends the heading and the listing itself.
  std::string err;
  int status;
};

// Prints the arguments, as for the other cases here, so a failure can be repeated by hand.
void PrintTo(const EndCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class ErrorsEndTheProgram : public ::testing::TestWithParam<EndCase> {};

TEST_P(ErrorsEndTheProgram, Case) {
  const EndCase& c = GetParam();
  const test::RunResult r = test::runProgram({.args = c.args, .argv0 = "fg-listing-name"});
  const std::string shown = ::testing::PrintToString(c.args);
  EXPECT_EQ(r.status, c.status) << shown;
  EXPECT_EQ(r.err, c.err + "Usage of fg-listing-name:\n" + kListing) << shown;
  EXPECT_EQ(r.out, "") << shown;
}

// A scan error ends with status 2, a listing that was asked for with 0. Several rows also hold a
// valid --version, yet standard output must stay empty: no switch may act before the whole command
// line has been scanned.
const EndCase kEndCases[] = {
    {{"--mono=yes", "--version"}, "invalid boolean value \"yes\" for -mono: parse error\n", 2},
    {{"--version", "--config"}, "flag needs an argument: -config\n", 2},
    {{"---version"}, "bad flag syntax: ---version\n", 2},
    {{"--versions"}, "flag provided but not defined: -versions\n", 2},
    {{"--version", "-h"}, "", 0},
    {{"--h"}, "", 0},
};

INSTANTIATE_TEST_SUITE_P(Options, ErrorsEndTheProgram, ::testing::ValuesIn(kEndCases), test::ByArgs());

// before is the build number already known, after the one expected once the keyword has been fed
// in.
struct RevisionCase {
  std::string keyword;
  int64_t before, after;
};

void PrintTo(const RevisionCase& c, std::ostream* os) { *os << c.keyword << " with build number " << c.before; }

class BuildNumberIsTheHighestRevision : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(BuildNumberIsTheHighestRevision, Case) {
  const RevisionCase& c = GetParam();
  // buildNumber is a global that GetBuild updates in place, so each case sets its own starting
  // point and doesn't depend on the order of the cases.
  buildNumber = c.before;
  GetBuild(c.keyword);
  EXPECT_EQ(buildNumber, c.after) << c.keyword;
}

// The number between the colon and the closing "$" counts only if it is higher: 5389 leaves 6137
// alone, and -5 leaves 0. Blanks around it are optional and a plus sign is allowed. Anything else
// leaves the number as it was: trailing letters, no digits, no closing "$", a second colon, or the
// 20 digits that don't fit in int64_t, whose largest value has 19.
const RevisionCase kRevisionCases[] = {
    {"$Rev: 6137 $", 0, 6137},
    {"$Rev: 5389 $", 6137, 6137},
    {"$Rev:6200$", 6137, 6200},
    {"$Rev: +7 $", 0, 7},
    {"$Rev: -5 $", 0, 0},
    {"$Rev: 12abc $", 3, 3},
    {"$Rev: $", 3, 3},
    {"$Rev:", 3, 3},
    {"$Rev: 99999999999999999999 $", 3, 3},
    {"no colon 9999", 3, 3},
    {"a:b:9999 $", 3, 3},
};

INSTANTIATE_TEST_SUITE_P(Usage, BuildNumberIsTheHighestRevision, ::testing::ValuesIn(kRevisionCases),
                         [](const ::testing::TestParamInfo<RevisionCase>& p) {
                           return test::caseName(p.index, p.param.keyword);
                         });

TEST(Usage, BuildNumberOfTheSourcesIsTheirHighestRevision) {
  // The cases above leave their own numbers behind, and a higher one would mask the result.
  buildNumber = 0;
  feedRevisions();
  // This figure has to follow the sources: it changes whenever a revision fed in by feedRevisions
  // exceeds it.
  EXPECT_EQ(buildNumber, 6137);
}

}  // namespace
}  // namespace ferrygate
