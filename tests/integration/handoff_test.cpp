// SPDX-License-Identifier: BSD-2-Clause
// The normal two-process start: the first process hands the loaded configuration to a daemon that runs
// under the configured user and group. These tests need root (CI runs as root); they skip otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/config_json.h"
#include "support/handoff_start.h"
#include "support/net.h"
#include "support/process.h"

namespace ferrygate::test {
namespace {

// Starts the program as root with a generated configuration and checks either the daemon that
// comes up or the status and output of a start that fails. The fixture's HandOffInstall supplies
// the work directory, the program path and the temporary directory that the helpers build on. In
// the tests with a daemon the backend server comes first, because its port goes into the
// configuration; then come the start, the checks on ids and leftover hand-off files, and traffic
// through the tunnel. The failure tests run the program to its end and compare what it printed.
const std::string kGreeting = "hello from the backend";

// Closes the sending side before reading to the end, so the result depends on the end of input
// getting through the tunnel as well as the bytes. A failed send gives "", which the callers'
// comparison with a non-empty line turns into a test failure.
std::string echoThrough(int port, const std::string& line) {
  Conn conn = Conn::dial("127.0.0.1", port);
  if (!conn.sendAll(line)) return "";
  conn.shutdownSend();
  return conn.readAll();
}

class HandOff : public ::testing::Test {
 protected:
  using Start = HandOffInstall::Start;

  // GTEST_SKIP returns from here with install_ still null. googletest then leaves the test body
  // out, so the accessors below, which dereference install_ unchecked, are not reached.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a daemon under another user";
    install_ = std::make_unique<HandOffInstall>();
  }
  const TempDir& work() const { return install_->work(); }
  std::string program() const { return install_->program(); }
  std::string tmp() const { return install_->tmp(); }
  // The test:: qualifier is needed: the member overloads hide the namespace's function of the same
  // name, and neither of them takes a directory and a Json.
  std::string writeConfig(const Json& config) const { return test::writeConfig(work(), config); }
  // One plain tunnel under `user` and `group`.
  std::string writeConfig(const std::string& user, const std::string& group, int listenPort, int backendPort) const {
    Json config = configJson({tunnelJson(listenPort, backendPort)});
    config["user"] = user;
    // Stored even when `group` is empty, so the key is present either way; a test that wants no
    // "group" key has to build its own Json.
    config["group"] = group;
    return writeConfig(config);
  }
  Start start(const std::string& config, const std::string& tmpdir) const { return install_->start(config, tmpdir); }
  // Hand-off files in `dir` (the test's TMPDIR unless named).
  std::vector<std::string> handOffsIn(const std::string& dir = "") const {
    std::vector<std::string> names;
    // Looks at the directory's own entries only, and throws if the directory does not exist.
    for (const auto& e : std::filesystem::directory_iterator(dir.empty() ? tmp() : dir)) {
      const std::string name = e.path().filename();
      // The prefix test lets this work on "/" too, where unrelated entries are expected.
      if (name.rfind("ferrygate-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  std::unique_ptr<HandOffInstall> install_;
};

// The TMPDIR a daemon test runs with.
enum class TmpDir { Own, OwnWithSlash, Root };

struct ServeCase {
  std::string name;
  std::string group;
  TmpDir tmpdir;
  // Expected ids as text: `gid` is repeated for the four columns of the Gid field, `groups` is
  // compared as a whole.
  std::string gid, groups;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ServeCase.
void PrintTo(const ServeCase& c, std::ostream* os) { *os << c.name; }

class DaemonServesUnderTheConfiguredUserAndLeavesNothingBehind : public HandOff,
                                                                 public ::testing::WithParamInterface<ServeCase> {};

TEST_P(DaemonServesUnderTheConfiguredUserAndLeavesNothingBehind, Case) {
  const ServeCase& c = GetParam();
  const std::string tmpdir = c.tmpdir == TmpDir::Root ? "/" : c.tmpdir == TmpDir::OwnWithSlash ? tmp() + "/" : tmp();
  SCOPED_TRACE("TMPDIR " + tmpdir);
  Server backend(echoBack);
  const int port = freePort();
  const Start s = start(writeConfig("nobody", c.group, port, backend.port()), tmpdir);
  // Has to come before s.daemon is used: a failed start ends the test here and shows what the
  // first process printed.
  ASSERT_TRUE(s.ok) << s.first->out() << s.first->err();
  const int pid = s.daemon->pid();

  // The columns are the real, effective, saved and file-system ids. All four must have changed,
  // since a saved id of 0 would let the daemon become root again.
  EXPECT_EQ(statusField(pid, "Uid"), "65534\t65534\t65534\t65534");
  // With group root c.gid is "0", so the expected text is "0\t0\t0\t0" although the user is still
  // nobody.
  EXPECT_EQ(statusField(pid, "Gid"), c.gid + "\t" + c.gid + "\t" + c.gid + "\t" + c.gid);
  EXPECT_EQ(statusField(pid, "Groups"), c.groups) << "supplementary groups of the target user";
  const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  // Arguments in /proc/<pid>/cmdline are separated by NUL bytes, so the length is given
  // explicitly: 8 + 1 + 8 + 1 + 8 = 26. Without it the string would end at the first NUL and only
  // "--daemon" would be looked for.
  EXPECT_NE(cmdline.find(std::string("--daemon\0--config\0/dev/fd/", 26)), std::string::npos);
  EXPECT_NE(cmdline.find(std::string("--mono\0--show-pid", 17)), std::string::npos);
  EXPECT_EQ(cmdline.find("--passphrase"), std::string::npos);
  EXPECT_TRUE(handOffsIn(tmpdir).empty()) << "hand-off file left in TMPDIR";
  // An unlinked file lives on while a descriptor refers to it, so an empty directory alone would
  // not show that the hand-off is gone.
  EXPECT_EQ(openHandOffs(pid), 0) << "the daemon keeps the hand-off open";
  EXPECT_EQ(s.first->err().find("WARNING"), std::string::npos) << s.first->err();

  EXPECT_EQ(echoThrough(port, "ping through the daemon\n"), "ping through the daemon\n");
}

INSTANTIATE_TEST_SUITE_P(HandOff, DaemonServesUnderTheConfiguredUserAndLeavesNothingBehind,
                         ::testing::Values(ServeCase{"nobody in its own group", "", TmpDir::Own, "65534", "65534"},
                                           ServeCase{"group root, TMPDIR with a slash", "root", TmpDir::OwnWithSlash,
                                                     "0", "0"},
                                           ServeCase{"TMPDIR the root directory", "", TmpDir::Root, "65534", "65534"}),
                         ByCaseName());

// The pass phrases come from the configuration: standard input is the null device, so a prompt would fail.
TEST_F(HandOff, DaemonAsNobodyServesTlsWithEncryptedKeys) {
  const std::string pass = "hand-off pass phrase";
  CertMaker make(work());
  const CertFiles server =
      make.selfSigned("server", {.commonName = "a.test", .dnsNames = {"a.test"}, .extendedKeyUsages = {"serverAuth"}});
  const std::string keys[] = {make.legacyEncryptedKey(server, "aes256", pass),
                              make.legacyEncryptedKey(server, "des3", pass)};
  // Readable by the daemon's group too, so its reloads could read them (else the start warns).
  for (const std::string& key : keys) shareWithDaemonGroup(key);
  Server backend([](Conn& conn) { conn.sendAll(kGreeting + "\n"); });
  std::vector<int> ports;
  Json config = {{"user", "nobody"}, {"tunnels", Json::array()}};
  // One tunnel per key, each on its own port, so a key that could not be decrypted shows up on its
  // own listener.
  for (const std::string& key : keys) {
    ports.push_back(freePort());
    Json tunnel = tunnelJson(ports.back(), backend.port());
    tunnel["listen"]["certs"] = Json::array({certJson(server.cert, key, pass)});
    config["tunnels"].push_back(tunnel);
  }
  const std::string path = writeConfig(config);
  shareWithDaemonGroup(path);  // it holds the pass phrases
  const Start s = start(path, tmp());
  ASSERT_TRUE(s.ok) << s.first->out() << s.first->err();
  const int pid = s.daemon->pid();

  EXPECT_EQ(statusField(pid, "Uid"), "65534\t65534\t65534\t65534");
  EXPECT_TRUE(handOffsIn().empty()) << "hand-off file left in TMPDIR";
  for (const int port : ports) {
    // With -ign_eof s_client stays connected after its own input ends, so it does not quit before
    // the greeting arrives.
    const std::string out =
        openssl({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", "a.test", "-ign_eof"});
    EXPECT_NE(out.find(kGreeting), std::string::npos) << out;
    EXPECT_NE(out.find("subject=CN = a.test"), std::string::npos) << out;
  }
  EXPECT_EQ(s.first->err().find("WARNING"), std::string::npos) << s.first->err();
}

// Without "user" the daemon is the invoking user (root here), with the groups it had.
TEST_F(HandOff, DaemonWithoutUserRunsAsTheInvokingUser) {
  Server backend(echoBack);
  const int port = freePort();
  const Start s = start(writeConfig(configJson({tunnelJson(port, backend.port())})), tmp());
  ASSERT_TRUE(s.ok) << s.first->out() << s.first->err();
  const int pid = s.daemon->pid();

  // Compared with the test process itself, not with fixed numbers, because the groups root has
  // differ between machines.
  for (const std::string field : {"Uid", "Gid", "Groups"}) {
    EXPECT_EQ(statusField(pid, field), statusField(getpid(), field)) << field;
  }
  EXPECT_TRUE(handOffsIn().empty()) << "hand-off file left in TMPDIR";
  EXPECT_EQ(openHandOffs(pid), 0);
  EXPECT_EQ(echoThrough(port, "ping as root\n"), "ping as root\n");
  EXPECT_EQ(s.first->err().find("WARNING"), std::string::npos) << s.first->err();
}

struct UnknownCase {
  std::string name, user, group;
};

void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

class UnknownUserOrGroupEndsWithStatusFour : public HandOff, public ::testing::WithParamInterface<UnknownCase> {};

TEST_P(UnknownUserOrGroupEndsWithStatusFour, Case) {
  const UnknownCase& c = GetParam();
  const std::string config = writeConfig(c.user, c.group, freePort(), 9);
  const RunResult r =
      runProgram({.args = {"--mono", "--config", config}, .program = program(), .env = {{"TMPDIR", tmp()}}});
  EXPECT_EQ(r.status, 4);
  // The report names the user in both cases: for the unknown group it reads "Failed to get user
  // nobody information."
  EXPECT_NE(r.err.find("ABORTED: Failed to get user " + c.user + " information."), std::string::npos) << r.err;
  EXPECT_TRUE(handOffsIn().empty());
}

INSTANTIATE_TEST_SUITE_P(HandOff, UnknownUserOrGroupEndsWithStatusFour,
                         ::testing::Values(UnknownCase{"unknown user", "no-such-user-fg", ""},
                                           UnknownCase{"unknown group", "nobody", "no-such-group-fg"}),
                         ByCaseName());

// Failures after the hand-off file exists: each ends with status 4 and nothing is left in TMPDIR.
class HandOffFailure : public HandOff {
 protected:
  // `program` is the file that is run and `argv0` the name it is told it was called by. PATH holds
  // one empty directory, so a bare name looked up there is not found.
  void expectStartFailure(const std::string& program, const std::string& argv0, const std::string& report) const {
    const TempDir emptyPath;
    const std::string config = writeConfig("nobody", "", freePort(), 9);
    const RunResult r = runProgram({.args = {"--mono", "--config", config},
                                    .program = program,
                                    .argv0 = argv0,
                                    .env = {{"TMPDIR", tmp()}, {"PATH", emptyPath.path()}}});
    EXPECT_EQ(r.status, 4) << report;
    // Both streams are compared in full, so a new version or build number has to be entered here
    // too.
    EXPECT_EQ(r.out, "\nFerryGate (version 1.1, build 6137)\n\n\n");
    EXPECT_EQ(r.err, report);
    EXPECT_TRUE(handOffsIn().empty()) << report;
  }
};

TEST_F(HandOffFailure, ExecutableTheUserCannotRunLeavesNothingBehind) {
  // A copy of the program in a directory only root may enter: nobody cannot run it.
  const std::string hidden = work().file("private/ferrygate");
  std::filesystem::create_directories(work().file("private"));
  // Root still gets through mode 0700, so the first process starts from this path; nobody is
  // stopped at the directory, whatever the mode of the copy inside.
  chmod(work().file("private").c_str(), 0700);
  std::filesystem::copy_file(binaryPath(), hidden);
  expectStartFailure(
      hidden, "",
      "ABORTED: Failed to start daemon process.\n         Error: exec " + hidden + ": permission denied.\n");
}

TEST_F(HandOffFailure, ExecutableNotFoundLeavesNothingBehind) {
  expectStartFailure(program(), "fg-not-on-path",
                     "ABORTED: Failed to fetch ferrygate exectable path.\n         Error: lookup fg-not-on-path: "
                     "executable file not found in PATH.\n");
}

TEST_F(HandOff, UnusableTemporaryDirectoryEndsWithStatusFour) {
  const std::string config = writeConfig("nobody", "", freePort(), 9);
  // Nothing creates "missing"; file() only supplies its path here. A handOffsIn check on it would
  // throw instead of returning an empty list.
  const RunResult r = runProgram(
      {.args = {"--mono", "--config", config}, .program = program(), .env = {{"TMPDIR", work().file("missing")}}});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("ABORTED: Failed to create temporary file."), std::string::npos) << r.err;
}

TEST_F(HandOff, DaemonWithoutConfigOptionEndsWithStatusOne) {
  work().write("ferrygate.json", "{}");  // found through HOME, so the lookup succeeds
  const RunResult r = runProgram(
      {.args = {"--mono", "--daemon"}, .program = program(), .env = {{"HOME", work().path()}}, .cwd = work().path()});
  // The daemon process must not fall back on the ferrygate.json it could find: it reports the
  // missing option, with status 1 where the failed starts above end with 4.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n\n") << "no banner in the daemon process";
  EXPECT_EQ(r.err, "ABORTED: The --config option is required.\n");
}

}  // namespace
}  // namespace ferrygate::test
