// SPDX-License-Identifier: BSD-2-Clause
// --showcfg through the built binary: the display of a configuration file, plain and coloured, masking and
// the root rule for --passphrase.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "display/render.h"
#include "support/case_name.h"
#include "support/process.h"

namespace ferrygate::test {
namespace {

// Runs the program on small configurations written to temporary directories and compares what it
// prints with literal text. showcfg starts the process, directly or through a wrapper that changes
// its user ids, and cuts the output down to the part from the header on. One configuration is
// compared byte for byte, plain and coloured; another carries five pass phrases, whose printed
// values passphraseLines collects in display order. The tests that need root skip themselves
// without it, so an ordinary user's run covers neither clear pass phrases nor their refusal.
constexpr const char* kPlainHeader = "Configuration file: ";
// Starts with the escape sequence, so that the cut keeps it and the coloured display can be
// compared from its first byte.
constexpr const char* kColourHeader = "\x1b[1;1mConfiguration file: ";

// A configuration with a comment, an include line pulling in the tunnel and a continuation line in it.
const char* kMainFile =
    "{\n"
    "    // shown resolved\n"
    "    \"user\": \"nobody\",\n"
    "    \"tunnels\": [\n"
    "%tunnel.json\n"
    "    ]\n"
    "}\n";
// The continuation joins without a gap: the blank before the backslash and the indentation of the
// next line both go, so "max- \" followed by "version=1.3" is displayed as "max-version=1.3". Keys
// left out here, such as "client-auth" and "tls", still appear in the expected text with empty or
// false values.
const char* kTunnelFile =
    "{\n"
    "    \"listen\": {\n"
    "        \"address\": \"127.0.0.1\",\n"
    "        \"port\": 8443,\n"
    "        \"certs\": [{\"cert\": \"a.pem\", \"key\": \"a.key\", \"passphrase\": \"secret12\"}],\n"
    "        \"custom\": \"min-version=1.2;max- \\\n"
    "                   version=1.3 & <x>\"\n"
    "    },\n"
    "    \"connect\": {\"address\": \"::1\", \"port\": 22, \"timeout\": 5}\n"
    "}\n";

// The indented text the display renders for that configuration.
const char* kIndented =
    "{\n"
    "    \"user\": \"nobody\",\n"
    "    \"group\": \"\",\n"
    "    \"tunnels\": [\n"
    "        {\n"
    "            \"listen\": {\n"
    "                \"address\": \"127.0.0.1\",\n"
    "                \"port\": 8443,\n"
    "                \"certs\": [\n"
    "                    {\n"
    "                        \"cert\": \"a.pem\",\n"
    "                        \"key\": \"a.key\",\n"
    "                        \"passphrase\": \"********\"\n"
    "                    }\n"
    "                ],\n"
    "                \"client-auth\": \"\",\n"
    "                \"client-verify\": \"\",\n"
    "                \"ca\": [],\n"
    "                \"custom\": \"min-version=1.2;max-version=1.3 \\u0026 \\u003cx\\u003e\"\n"
    "            },\n"
    "            \"connect\": {\n"
    "                \"address\": \"::1\",\n"
    "                \"port\": 22,\n"
    "                \"timeout\": 5,\n"
    "                \"tls\": false,\n"
    "                \"server-name\": \"\",\n"
    "                \"certs\": [],\n"
    "                \"server-verify\": \"\",\n"
    "                \"ca\": [],\n"
    "                \"custom\": \"\"\n"
    "            }\n"
    "        }\n"
    "    ]\n"
    "}";

// display stays empty when the header was never printed, which is how a refusal before any output
// is recognised.
struct Shown {
  RunResult run;
  std::string display;  // standard output from the header on (the banner before it is not ours)
};

// extra goes to the program and also decides which header is looked for. wrapper holds a program
// path followed by its own arguments; empty means the binary is run directly.
Shown showcfg(const TempDir& dir, const std::string& config, std::vector<std::string> extra = {},
              std::vector<std::string> wrapper = {}) {
  std::vector<std::string> args = {"--showcfg", "--config", config};
  args.insert(args.end(), extra.begin(), extra.end());
  // Running inside dir lets the tests name the file as plain "cfg.json", and the header repeats
  // that name, so the expected text holds no temporary path.
  RunOptions options{.args = args, .cwd = dir.path()};
  if (!wrapper.empty()) {
    // Run the binary through a credential-changing program such as setpriv.
    options.program = wrapper.front();
    // The wrapper's arguments come first, then the binary, then the binary's own: setpriv --ruid
    // 65534 <binary> --showcfg --config cfg.json and so on. args was copied into options above, so
    // it is still whole when appended here.
    options.args.assign(wrapper.begin() + 1, wrapper.end());
    options.args.push_back(binaryPath());
    options.args.insert(options.args.end(), args.begin(), args.end());
  }
  Shown shown{runProgram(options), {}};
  const bool mono = std::find(extra.begin(), extra.end(), "--mono") != extra.end();
  const size_t at = shown.run.out.find(mono ? kPlainHeader : kColourHeader);
  if (at != std::string::npos) shown.display = shown.run.out.substr(at);
  return shown;
}

// Both files go into one directory because the include line in cfg.json names tunnel.json without
// a path.
TempDir configDir() {
  TempDir dir;
  dir.write("cfg.json", kMainFile);
  dir.write("tunnel.json", kTunnelFile);
  return dir;
}

TEST(ShowConfig, PlainDisplayIsByteExact) {
  const TempDir dir = configDir();
  const Shown shown = showcfg(dir, "cfg.json", {"--mono"});
  EXPECT_EQ(shown.run.status, 0) << shown.run.err;
  EXPECT_EQ(shown.run.err, "");
  // Escapes shown as characters again; the process ends with one more line feed.
  std::string body = std::string(kIndented) + "\n";
  // The 20 characters replaced are three six-character escapes, a blank and the x. If the escapes
  // were missing from kIndented, find would return npos and replace would throw.
  body.replace(body.find("\\u0026 \\u003cx\\u003e"), 20, "& <x>");
  EXPECT_EQ(shown.display, "Configuration file: cfg.json\n" + body + "\n");
}

TEST(ShowConfig, ColouredDisplayIsByteExact) {
  const TempDir dir = configDir();
  const Shown shown = showcfg(dir, "cfg.json");
  EXPECT_EQ(shown.run.status, 0) << shown.run.err;
  // ColorJSON is the renderer linked into this test, so this comparison shows that the binary
  // renders the same text but would not notice changed colours. The literal sequences checked
  // below pin those.
  const std::string expected =
      "\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19mcfg.json\x1b[0m\n" + ColorJSON(kIndented, "", 120) + "\n";
  EXPECT_EQ(shown.display, expected);
  EXPECT_NE(shown.display.find("\x1b[34m                        \"passphrase\"\x1b[31;1m: \x1b[0m"
                               "\x1b[38;5;33m\"********\"\x1b[0m\x1b[31;1m\x1b[0m\n"),
            std::string::npos);
  // One empty line more than the plain form: the renderer's, then the end of the process.
  EXPECT_TRUE(shown.display.ends_with("\x1b[35;1m}\x1b[0m\n\n\n"));
}

// The listen side's three phrases come before the connect side's two, and the expected lists
// follow that order. The accented letter is two bytes in UTF-8, so the second phrase is three
// bytes long.
const char* kPassphraseFile =
    "{\"tunnels\": [{\n"
    "  \"listen\": {\"certs\": [{\"passphrase\": \"secret12\"}, {\"passphrase\": \"p\xc3\xa9\"},\n"
    "                         {\"passphrase\": \"  ab  \"}]},\n"
    "  \"connect\": {\"certs\": [{\"passphrase\": \"   \"}, {\"passphrase\": \"\"}]}\n"
    "}]}\n";

// Takes the rest of the line after each key, quotes included; 14 is the length of the quoted key,
// the colon and the blank. It fits the --mono form only, since colour codes split the key from the
// colon, and a key following in the same object would leave a comma on the value.
std::vector<std::string> passphraseLines(const std::string& display) {
  std::vector<std::string> lines;
  for (size_t at = display.find("\"passphrase\": "); at != std::string::npos;
       at = display.find("\"passphrase\": ", at + 1)) {
    lines.push_back(display.substr(at + 14, display.find('\n', at) - at - 14));
  }
  return lines;
}

TEST(ShowConfig, PassphrasesMaskedOneStarPerByte) {
  TempDir dir;
  dir.write("cfg.json", kPassphraseFile);
  const Shown shown = showcfg(dir, "cfg.json", {"--mono"});
  EXPECT_EQ(shown.run.status, 0) << shown.run.err;
  // ASCII, a two-byte character counted twice, blanks around counted, blanks only and empty as written.
  EXPECT_EQ(passphraseLines(shown.display),
            (std::vector<std::string>{"\"********\"", "\"***\"", "\"******\"", "\"   \"", "\"\""}));
}

TEST(ShowConfig, PassphrasesShownToRoot) {
  // The real id is checked as well as the effective one, because the program refuses when only the
  // effective id is root.
  if (::geteuid() != 0 || ::getuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  dir.write("cfg.json", kPassphraseFile);
  const Shown shown = showcfg(dir, "cfg.json", {"--mono", "--passphrase"});
  EXPECT_EQ(shown.run.status, 0) << shown.run.err;
  EXPECT_EQ(passphraseLines(shown.display),
            (std::vector<std::string>{"\"secret12\"", "\"p\xc3\xa9\"", "\"  ab  \"", "\"   \"", "\"\""}));
}

// The full path of a program found in PATH (the runner takes paths, not names).
std::string inPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const std::string_view dir : split(path ? path : "/usr/bin:/bin", ':')) {
    const std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

struct Refusal {
  std::string name;
  std::vector<std::string> wrapper;  // the program first, found in PATH when the case runs
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class PassphrasesRefusedByRealUserId : public ::testing::TestWithParam<Refusal> {};

// Each wrapper is tried on three runs: plain, coloured, and with a blank phrase that must not
// trigger the refusal.
TEST_P(PassphrasesRefusedByRealUserId, Case) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user ids";
  std::vector<std::string> wrapper = GetParam().wrapper;
  wrapper.front() = inPath(wrapper.front());
  TempDir dir;
  // The "all ids" case reads the configuration as user 65534, who must be able to enter the
  // directory whatever mode it was created with.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  dir.write("cfg.json", kPassphraseFile);
  // The JSON escape stands for a tab, so the phrase is blank, tab, blank; the display writes the
  // tab as an escape again.
  dir.write("blank.json", "{\"tunnels\": [{\"listen\": {\"certs\": [{\"passphrase\": \" \\t \"}]}}]}");
  const Shown refused = showcfg(dir, "cfg.json", {"--mono", "--passphrase"}, wrapper);
  EXPECT_EQ(refused.run.status, 3) << refused.run.err;
  EXPECT_EQ(refused.run.err, "ABORTED: Displaying pass phrases requires running as root.\n");
  EXPECT_EQ(refused.display, "");  // refused before the header

  const Shown coloured = showcfg(dir, "cfg.json", {"--passphrase"}, wrapper);
  EXPECT_EQ(coloured.run.status, 3);
  // Only the sentence is matched here, so colour codes around it make no difference.
  EXPECT_NE(coloured.run.err.find("Displaying pass phrases requires running as root."), std::string::npos);

  // Blank pass phrases are no pass phrases: shown normally, as written.
  const Shown blank = showcfg(dir, "blank.json", {"--mono", "--passphrase"}, wrapper);
  EXPECT_EQ(blank.run.status, 0) << blank.run.err;
  EXPECT_EQ(passphraseLines(blank.display), std::vector<std::string>{"\" \\t \""});
}

// --ruid changes the real id and leaves the effective one at 0, while --reuid changes both.
// setpriv accepts --regid only with a choice about supplementary groups, hence --clear-groups.
INSTANTIATE_TEST_SUITE_P(ShowConfig, PassphrasesRefusedByRealUserId,
                         ::testing::Values(
                             // Effective user id 0 does not help when the real one is not root.
                             Refusal{"real uid only", {"setpriv", "--ruid", "65534"}},
                             Refusal{"all ids", {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"}}),
                         ByCaseName());

// A missing "tunnels" is displayed as null, whereas "certs" and "ca" become [] even when the file
// sets them to null.
TEST(ShowConfig, AbsentListsAreEmptyAndAbsentTunnelsNull) {
  TempDir dir;
  dir.write("none.json", "{\"group\": \"wheel\"}");
  dir.write("unset.json", "{\"tunnels\": [{\"listen\": {\"certs\": null, \"ca\": null}}]}");
  const Shown none = showcfg(dir, "none.json", {"--mono"});
  EXPECT_EQ(none.display,
            "Configuration file: none.json\n{\n    \"user\": \"\",\n    \"group\": \"wheel\",\n"
            "    \"tunnels\": null\n}\n\n");
  const Shown lists = showcfg(dir, "unset.json", {"--mono"});
  EXPECT_NE(lists.display.find("                \"certs\": [],\n                \"client-auth\""), std::string::npos);
  EXPECT_EQ(lists.display.find("null"), std::string::npos) << lists.display;
}

}  // namespace
}  // namespace ferrygate::test
