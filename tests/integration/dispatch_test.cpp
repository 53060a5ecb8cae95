// SPDX-License-Identifier: BSD-2-Clause
// The mode dispatch of the binary: banner, mode options, their conflicts and the lines around them.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/case_name.h"
#include "support/process.h"

namespace ferrygate::test {
namespace {

const std::string kPlainBanner = "\nFerryGate (version 1.1, build 6137)\n";
const std::string kColouredBanner =
    "\n\x1b[38;5;13;1mFerryGate \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, build \x1b[38;5;33m6137\x1b[0m)\n";
const std::string kExclusive =
    "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.";

// The usage text written out in full; `directoryLine` is the executable-directory entry of both
// configuration help blocks.
std::string usageText(const std::string& directoryLine) {
  const std::string config = "\x1b[31m--config\x1b[0m\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>";
  const std::string configHelp =
      "     Specify a configuration file. By default, it uses the following files in order:\n" + directoryLine +
      "      - \x1b[38;5;27m~/ferrygate.json\x1b[0m\n"
      "      - \x1b[38;5;27m/etc/ferrygate/config.json\x1b[0m\n\n";
  const std::string program = "\x1b[0;34;1mferrygate\x1b[0m";
  return "\x1b[1mUsage:\x1b[0m\n\n"
         "\x1b[1m1. " +
         program + " " + config +
         " [\x1b[31m--mono\x1b[0m] [\x1b[31m--foreground\x1b[0m] [\x1b[31m--show-pid\x1b[0m] "
         "[\x1b[31m--daemon\x1b[0m]\n\n"
         "   Run as daemon service.\n\n"
         "   " +
         config + "\n" + configHelp +
         "   \x1b[31m--foreground\x1b[0m\n     Running in the foreground, don't create fork process.\n\n"
         "   \x1b[31m--show-pid\x1b[0m\n     Display process ID.\n\n"
         "   \x1b[31m--mono\x1b[0m\n     Disable to colorize the output.\n\n"
         "   \x1b[31m--daemon\x1b[0m\n     Create fork process with configured user and group (internal used).\n\n"
         "\x1b[1m2. " +
         program + " \x1b[31m--showcfg\x1b[0m [" + config +
         "] [\x1b[31m--passphrase\x1b[0m] [\x1b[31m--mono\x1b[0m]\n\n"
         "   Display current configuration.\n\n"
         "   \x1b[31m--showcfg\x1b[0m\n     Show current configuration.\n\n"
         "   " +
         config + "\n" + configHelp +
         "   \x1b[31m--passphrase\x1b[0m\n     Whether to display pass phrase when displaying configuration.\n\n"
         "   \x1b[31m--mono\x1b[0m\n     Disable to colorize the output.\n\n"
         "\x1b[1m3. " +
         program +
         " \x1b[31m--help\x1b[0m\n\n"
         "   Display usage.\n\n"
         "   \x1b[31m--help\x1b[0m\n     Display the usage.\n\n"
         "\x1b[1m4. " +
         program +
         " \x1b[31m--version\x1b[0m [\x1b[31m--mono\x1b[0m]\n\n"
         "   Display version information.\n\n"
         "   \x1b[31m--version\x1b[0m\n      Display version information.\n\n"
         "   \x1b[31m--mono\x1b[0m\n     Disable to colorize the output.\n\n";
}

const std::string kFallbackDirectoryLine =
    "      - \x1b[38;5;27mferrygate.json\x1b[0m in the directory where the command is located\n";

// Runs the binary with an empty home directory, so that no configuration of this machine is found.
RunResult run(std::vector<std::string> args, RunOptions options = {}) {
  static const TempDir home;
  options.args = std::move(args);
  options.env.emplace("HOME", home.path());
  return runProgram(options);
}

// A command line and the banner it shows.
struct BannerCase {
  std::vector<std::string> args;
  std::string banner;
};

void PrintTo(const BannerCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

class VersionBanner : public ::testing::TestWithParam<BannerCase> {};

TEST_P(VersionBanner, Case) {
  const BannerCase& c = GetParam();
  const RunResult r = run(c.args);
  const std::string shown = ::testing::PrintToString(c.args);
  EXPECT_EQ(r.status, 0) << shown;
  EXPECT_EQ(r.out, c.banner + "\n\n") << shown;
  EXPECT_EQ(r.err, "") << shown;
}

const BannerCase kVersionCases[] = {
    {{"--version"}, kColouredBanner},
    {{"--version", "--mono"}, kPlainBanner},
    {{"-mono", "-version"}, kPlainBanner},
    {{"--mono=false", "--version=true"}, kColouredBanner},
    {{"--config", "--mono", "--version"}, kColouredBanner},  // "--mono" is the configuration path
    {{"--version", "--show-pid", "--passphrase", "--config=x.json"}, kColouredBanner},
};

INSTANTIATE_TEST_SUITE_P(Dispatch, VersionBanner, ::testing::ValuesIn(kVersionCases), ByArgs());

// A command line alone, for tables whose cases share their expectations.
struct CommandLine {
  std::vector<std::string> args;
};

void PrintTo(const CommandLine& c, std::ostream* os) { *os << ::testing::PrintToString(c.args); }

// Every pair of two different modes, each in the order of the option listing.
std::vector<CommandLine> modePairs() {
  const std::vector<std::string> modes = {"--foreground", "--daemon", "--showcfg", "--help", "--version"};
  std::vector<CommandLine> pairs;
  for (size_t i = 0; i < modes.size(); ++i) {
    for (size_t j = i + 1; j < modes.size(); ++j) pairs.push_back({{modes[i], modes[j]}});
  }
  return pairs;
}

class ModesAreMutuallyExclusive : public ::testing::TestWithParam<CommandLine> {};

TEST_P(ModesAreMutuallyExclusive, Case) {
  const std::string shown = ::testing::PrintToString(GetParam().args);
  const RunResult r = run(GetParam().args);
  EXPECT_EQ(r.status, 1) << shown;
  EXPECT_EQ(r.out, "\n") << shown;
  EXPECT_EQ(r.err, "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m" + kExclusive + "\x1b[0m\n") << shown;
}

INSTANTIATE_TEST_SUITE_P(Dispatch, ModesAreMutuallyExclusive, ::testing::ValuesIn(modePairs()), ByArgs());

TEST(Dispatch, ModesClashInThePlainFormToo) {
  const RunResult plain = run({"--help", "--mono", "--version", "--daemon"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "\n");
  EXPECT_EQ(plain.err, "ABORTED: " + kExclusive + "\n");
}

class HelpIsAlwaysColoured : public ::testing::TestWithParam<BannerCase> {};

TEST_P(HelpIsAlwaysColoured, Case) {
  // A program name that is neither a path nor on PATH: the executable's directory stays unknown.
  const TempDir emptyPath;
  const RunOptions unlocated = {.argv0 = "fg-not-on-path", .env = {{"PATH", emptyPath.path()}}};
  const BannerCase& c = GetParam();
  const RunResult r = run(c.args, unlocated);
  const std::string shown = ::testing::PrintToString(c.args);
  EXPECT_EQ(r.status, 0) << shown;
  EXPECT_EQ(r.out, c.banner + "\n" + usageText(kFallbackDirectoryLine) + "\n") << shown;
  EXPECT_EQ(r.err, "") << shown;
}

INSTANTIATE_TEST_SUITE_P(Dispatch, HelpIsAlwaysColoured,
                         ::testing::Values(BannerCase{{"--help", "--mono"}, kPlainBanner},
                                           BannerCase{{"-help"}, kColouredBanner}),
                         ByArgs());

TEST(Dispatch, HelpNamesTheExecutableDirectory) {
  // A directory whose name holds format verbs, reached through a link: printed as it is, link kept.
  const TempDir top;
  const std::string dir = top.file("bin %s%d%v");
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(binaryPath(), dir + "/ferrygate");
  const std::string shownDir = std::filesystem::path(dir).lexically_normal().string();
  const std::string directoryLine =
      "      - \x1b[38;5;27m" + shownDir + "/ferrygate.json\x1b[0m\n        (directory where the command is located)\n";
  const RunResult r = run({"--help", "--mono"}, {.program = dir + "/ferrygate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kPlainBanner + "\n" + usageText(directoryLine) + "\n");
  EXPECT_EQ(r.err, "");
}

// Were "--version" and "--help" scanned, the modes would clash (status 1) before any lookup.
class ScanEndsAtTheFirstNonOption : public ::testing::TestWithParam<CommandLine> {};

TEST_P(ScanEndsAtTheFirstNonOption, Case) {
  const std::string shown = ::testing::PrintToString(GetParam().args);
  const RunResult r = run(GetParam().args);
  EXPECT_EQ(r.status, 2) << shown;  // a normal start that finds no configuration
  EXPECT_EQ(r.err.find("mutually exclusive"), std::string::npos) << shown;
  EXPECT_EQ(r.out.rfind(kColouredBanner + "\n", 0), 0u) << shown;
}

INSTANTIATE_TEST_SUITE_P(Dispatch, ScanEndsAtTheFirstNonOption,
                         ::testing::Values(CommandLine{{"extra", "--version", "--help"}},
                                           CommandLine{{"--", "--version", "--help"}}),
                         ByArgs());

TEST(Dispatch, SwitchValuesChooseTheForm) {
  // "--mono=false" keeps colour; "--mono false" sets mono and ends the scan before "--showcfg".
  const RunResult coloured = run({"--mono=false", "--showcfg"});
  EXPECT_EQ(coloured.out.rfind(kColouredBanner + "\n", 0), 0u);
  const RunResult plain = run({"--mono", "false", "--showcfg"});
  EXPECT_EQ(plain.out.rfind(kPlainBanner + "\n", 0), 0u);

  const RunResult invalid = run({"--mono=yes", "--showcfg"});
  EXPECT_EQ(invalid.status, 2);
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err.rfind("invalid boolean value \"yes\" for -mono: parse error\nUsage of ", 0), 0u);
}

TEST(Dispatch, ConfigTakesTheNextArgument) {
  const RunResult last = run({"--mono", "--config"});
  EXPECT_EQ(last.status, 2);
  EXPECT_EQ(last.out, "");
  EXPECT_EQ(last.err.rfind("flag needs an argument: -config\nUsage of " + binaryPath() + ":\n  -config string\n", 0),
            0u);

  // "--mono" after --config is the file name, so the report about that file is still coloured.
  const TempDir cwd;
  const RunResult named = run({"--config", "--mono"}, {.cwd = cwd.path()});
  EXPECT_EQ(named.out.rfind(kColouredBanner + "\n", 0), 0u);
  EXPECT_EQ(named.err.rfind("\x1b[38;5;124;1mABORTED: ", 0), 0u) << named.err;
  EXPECT_NE(named.err.find("/--mono"), std::string::npos) << named.err;
}

TEST(Dispatch, DaemonPrintsNoBanner) {
  // The configuration is looked up (and not found here) before the daemon start: the "\n" after the
  // missing banner, then the one of the fatal report.
  const RunResult r = run({"--daemon", "--mono"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "\n\n");
}

}  // namespace
}  // namespace ferrygate::test
