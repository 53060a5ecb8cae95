// SPDX-License-Identifier: BSD-2-Clause
// Certificate, key and CA loading through the built binary: messages in their order, pass-phrase prompts on
// a real pseudo-terminal, name resolution and the end of the process at the first failing tunnel.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <memory>

#include "base/files.h"
#include "support/case_name.h"
#include "support/certs.h"
#include "support/config_json.h"
#include "support/process.h"
#include "support/pty.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// The listen port stays 0 in this label, as written in the configuration, although the kernel
// assigns a real port on binding.
constexpr char kLabel[] = "<127.0.0.1:0 -> 127.0.0.1:9>";
// Closes the standard error that expectFailure compares byte for byte, so it has to match the
// binary's output exactly.
constexpr char kFatal[] = "ABORTED: Failed read certiticate or private key files.\n";
// The inner space matters: an answer with blanks around it must lose only those at its ends.
constexpr char kPass[] = "right phrase";

// compare clamps the range to the text's length, so a text shorter than the prefix gives false and
// does not throw.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// One tunnel from 127.0.0.1:0 to 127.0.0.1:9; `listen` and `connect` are extra members of the two sides.
Json tunnel(const Json& listen, const Json& connect = Json::object()) {
  // With port 0 the kernel picks a free port, so runs cannot collide. No test here sends a client
  // through the tunnel, so nothing has to answer on port 9.
  Json t = tunnelJson(endpointJson(0), endpointJson(9));
  t["listen"].update(listen);
  t["connect"].update(connect);
  return t;
}

// A listen side offering `certs`.
Json offering(std::vector<Json> certs) { return {{"certs", std::move(certs)}}; }

// The text brings its own final period, while the error gets one here: warning("A.", "b") gives
// "WARNING: A.", then an indented "Error: b." on the next line. Without an error the second line
// is left out.
std::string warning(const std::string& text, const std::string& error = "") {
  return "WARNING: " + text + (error.empty() ? "" : "\n         Error: " + error + ".") + "\n";
}

// The error of reading a file that is not there, as the binary reports it.
std::string missingError(const std::string& path) { return readFileText(path, FileKinds::regular).error().text; }

// Each prompt ends in a newline even though no typed answer shows up, because the program ends the
// line itself once it has read the answer.
std::string prompts(const std::string& keyName, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "Enter " + keyName + " pass phrase: \n";
  return text;
}

// The certificates and keys are made once per suite and only read by the tests, while each test
// writes its configuration and extra files into a directory of its own. A test builds tunnels,
// passes them through writeConfig and options, runs the binary, and hands the result to
// expectFailure or loadedStderr.
class LoadFiles : public testing::Test {
 protected:
  struct Material {
    TempDir dir;
    // Built from dir, so dir must stay declared above it: members are constructed in order of
    // declaration and destroyed in reverse.
    CertMaker maker{dir};
    CertFiles root, leaf;
    std::string encryptedKey, pkcs8Key;
  };

  // The signal suite below derives from this fixture and inherits this function, so it runs for
  // that suite too and fills the same static pointer again after the previous suite's teardown.
  static void SetUpTestSuite() {
    material_ = std::make_unique<Material>();
    Material& m = *material_;
    m.root = m.maker.selfSigned("root", {.commonName = "Root", .ca = true});
    m.leaf = m.maker.issue("leaf", {.commonName = "leaf.test", .dnsNames = {"leaf.test"}}, m.root);
    // The list holds the wrong answers the tests give, the empty one for input at its end. The
    // legacy PEM format has no integrity check, so a wrong phrase can now and then seem to fit;
    // keep the list in step with the answers used below.
    m.encryptedKey = m.maker.legacyEncryptedKey(m.leaf, "aes256", kPass, {"", "wrong 1", "wrong 2", "wrong 3"});
    m.pkcs8Key = m.maker.pkcs8EncryptedKey(m.leaf, kPass);
  }
  static void TearDownTestSuite() { material_.reset(); }

  // Valid only between the suite's setup and teardown; const, since all tests of the suite share
  // the material.
  const Material& m() const { return *material_; }

  // Writes the configuration into the test's own directory, private since it may hold pass phrases, and
  // returns its path.
  std::string writeConfig(const std::vector<Json>& tunnels, const std::string& name = "ferrygate.json") {
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function.
    return keepPrivate(test::writeConfig(dir_, configJson(tunnels), name));
  }

  static RunOptions options(const std::string& configPath) {
    // The path is passed on as given, so a relative one reaches the binary unresolved. Callers add
    // standard input and the working directory themselves.
    return {.args = {"--mono", "--foreground", "--config", configPath}};
  }

  // Loading failed: the process ended with status 2 after its messages.
  static void expectFailure(const RunResult& r, const std::string& messages) {
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 2) << r.err;
    // Whole-text equality also proves absence: a prompt or warning that is not in the expected
    // messages fails the test, which is how the "without prompt" cases are checked.
    EXPECT_EQ(r.err, messages + kFatal);
  }

  // Loading succeeded: nothing was reported before the tunnel engine took over (which either ends at once
  // or reports its start; it is stopped then).
  static std::string loadedStderr(Child& child) {
    const bool started = child.waitForStderr("Start successfully.", 20s);
    if (started) {
      child.stop(SIGTERM);
    } else {
      // Without the start message the process must have ended by itself with status 0; a failed
      // load would have given 2.
      EXPECT_EQ(child.wait(10s), std::optional<int>(0)) << child.err();
    }
    EXPECT_EQ(child.err().find("WARNING"), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find("ABORTED"), std::string::npos) << child.err();
    return child.err();
  }

  TempDir dir_;
  static inline std::unique_ptr<Material> material_;
};

TEST_F(LoadFiles, ConfiguredPassPhraseRightLoadsWithoutPrompt) {
  Pty pty;
  const std::string key = m().encryptedKey;
  RunOptions o = options(writeConfig({tunnel(offering({certJson(m().leaf.cert, key, kPass)}))}));
  // A terminal on standard input would let the program ask, so the missing prompt shows that the
  // configured phrase was used.
  o.stdinFd = pty.slave();
  Child child(o);
  EXPECT_EQ(loadedStderr(child).find("pass phrase"), std::string::npos);
}

TEST_F(LoadFiles, RightAnswerAtTheSecondPromptOnATerminal) {
  Pty pty;
  const std::string key = m().encryptedKey;
  RunOptions o = options(writeConfig({tunnel(offering({certJson(m().leaf.cert, key)}))}));
  o.stdinFd = pty.slave();
  Child child(o);
  // No newline here, unlike in prompts(): the line is still open while the program waits for the
  // answer.
  const std::string prompt = "Enter " + key + " pass phrase: ";

  ASSERT_TRUE(child.waitForStderr(prompt));
  // The prompt alone does not prove that echo is already off, so typing waits for the terminal's
  // state as well.
  ASSERT_TRUE(pty.waitForEcho(false)) << "echo is off while the pass phrase is typed";
  pty.type("wrong 1\n");
  // The first prompt is still in the captured text, so only both in a row prove that the program
  // asked again.
  ASSERT_TRUE(child.waitForStderr(prompt + "\n" + prompt));
  ASSERT_TRUE(pty.waitForEcho(false));
  // Blanks around the answer are dropped and the inner one is kept, so this line counts as "right
  // phrase".
  pty.type(std::string("  ") + kPass + " \t\n");
  const std::string err = loadedStderr(child);
  EXPECT_TRUE(startsWith(err, prompts(key, 2))) << err;
  EXPECT_TRUE(pty.echoOn()) << "echo is back on";
}

TEST_F(LoadFiles, ThreeWrongAnswersOnATerminal) {
  Pty pty;
  const std::string cert = m().leaf.cert, key = m().encryptedKey;
  RunOptions o = options(writeConfig({tunnel(offering({certJson(cert, key)}))}));
  o.stdinFd = pty.slave();
  Child child(o);
  std::string expected;
  // The expected text grows with each round, and the wait is for all of it, so an earlier prompt
  // cannot satisfy a later wait. The newline is added only after typing, when the program writes
  // it.
  for (const std::string answer : {"wrong 1", "wrong 2", "wrong 3"}) {
    expected += "Enter " + key + " pass phrase: ";
    ASSERT_TRUE(child.waitForStderr(expected));
    ASSERT_TRUE(pty.waitForEcho(false));
    pty.type(answer + "\n");
    expected += "\n";
  }
  EXPECT_EQ(child.wait(20s), std::optional<int>(2));
  EXPECT_EQ(child.err(),
            expected +
                warning("Failed to load server certificate: " + cert + ".", "x509: decryption password incorrect") +
                kFatal);
  EXPECT_TRUE(pty.echoOn());
  EXPECT_EQ(child.err().find(kPass), std::string::npos);
}

// LoadFiles is already a Test, so only the parameter interface is added; TestWithParam would bring
// in a second Test base.
class TerminationSignalDuringThePromptRestoresEcho : public LoadFiles, public ::testing::WithParamInterface<int> {};

TEST_P(TerminationSignalDuringThePromptRestoresEcho, Case) {
  const int signal = GetParam();
  const rlimit noCore{0, 0};
  // Resource limits are inherited by child processes, so this has to come before the daemon is
  // started.
  setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT would dump core
  Pty pty;
  RunOptions o = options(writeConfig({tunnel(offering({certJson(m().leaf.cert, m().encryptedKey)}))}));
  o.stdinFd = pty.slave();
  Child child(o);
  ASSERT_TRUE(child.waitForStderr("pass phrase: "));
  ASSERT_TRUE(pty.waitForEcho(false));
  // The shell's convention for death by a signal: SIGTERM, number 15, gives 143.
  EXPECT_EQ(child.stop(signal), 128 + signal);
  EXPECT_TRUE(pty.echoOn());
}

INSTANTIATE_TEST_SUITE_P(LoadFiles, TerminationSignalDuringThePromptRestoresEcho,
                         ::testing::Values(SIGINT, SIGTERM, SIGQUIT, SIGHUP), BySignal());

TEST_F(LoadFiles, StandardInputAtItsEndFailsEveryPrompt) {
  const std::string cert = m().leaf.cert, key = m().encryptedKey;
  const std::string config = writeConfig({tunnel(offering({certJson(cert, key)}))});
  // Input at its end counts as a wrong answer, not as a reason to stop asking, so all three
  // prompts appear.
  const std::string messages = prompts(key, 3) + warning("Failed to load server certificate: " + cert + ".",
                                                         "x509: decryption password incorrect");
  RunOptions nullDevice = options(config);  // standard input is /dev/null
  RunOptions emptyPipe = options(config);
  emptyPipe.stdinText = "";
  RunOptions closed = options(config);
  // With descriptor 0 closed, the next file the process opens could get that number; the prompts
  // must still behave as at the end of input.
  closed.closeStdin = true;
  for (const RunOptions& o : {nullDevice, emptyPipe, closed}) expectFailure(runProgram(o), messages);
}

TEST_F(LoadFiles, StandardInputNotATerminalGivesItsFirstLine) {
  RunOptions o = options(writeConfig({tunnel(offering({certJson(m().leaf.cert, m().encryptedKey)}))}));
  // The second line would be a wrong answer, so success at the first prompt shows that reading
  // stopped at the first newline.
  o.stdinText = std::string(kPass) + "\nwrong 1\n";
  Child child(o);
  // One prompt, and no stty ran: it would have complained about the pipe on standard error.
  EXPECT_TRUE(startsWith(loadedStderr(child), prompts(m().encryptedKey, 1))) << child.err();
  EXPECT_EQ(child.err().find("stty"), std::string::npos);
}

TEST_F(LoadFiles, AnswerLinesOfMegabytesAreReadWhole) {
  const std::string cert = m().leaf.cert, key = m().encryptedKey;
  RunOptions o = options(writeConfig({tunnel(offering({certJson(cert, key)}))}));
  const std::string blanks(4 << 20, ' ');
  // Each blanks string is 4 MiB, 16 MiB in total. That is far more than a pipe holds, so the
  // program has to keep reading while the input is still being written.
  o.stdinText = blanks + "wrong 1\n" + blanks + "wrong 2\n" + blanks + "wrong 3" + blanks + "\n";
  expectFailure(runProgram(o), prompts(key, 3) + warning("Failed to load server certificate: " + cert + ".",
                                                         "x509: decryption password incorrect"));
}

TEST_F(LoadFiles, EncryptedPkcs8KeyFailsWithoutPrompt) {
  const std::string cert = m().leaf.cert;
  // The phrase given is the right one, so the failure comes from the key's format and not from the
  // decryption.
  const RunResult r = runProgram(options(writeConfig({tunnel(offering({certJson(cert, m().pkcs8Key, kPass)}))})));
  expectFailure(r, warning("Failed to load server certificate: " + cert + ".",
                           "encrypted PKCS #8 private keys are not supported"));
}

TEST_F(LoadFiles, KeyFileWithACertificateFirstFailsWithoutPrompt) {
  const std::string cert = m().leaf.cert;
  // A usable key follows the certificate, yet the first block decides. No phrase is configured, so
  // going on to the key would show up as a prompt.
  const std::string key = keepPrivate(dir_.write("mixed.pem", m().leaf.certPem() + readFile(m().encryptedKey)));
  const RunResult r = runProgram(options(writeConfig({tunnel(offering({certJson(cert, key)}))})));
  expectFailure(r, warning("Failed to load server certificate: " + cert + ".",
                           "the key input holds a CERTIFICATE block, not a private key"));
}

TEST_F(LoadFiles, MessagesOfOneTunnelInTheirOrder) {
  const std::string missing = dir_.file("missing.pem");
  const std::string keyOnly = keepPrivate(dir_.write("key-only.pem", m().leaf.keyPem()));
  // Each entry fails differently: 0 has a blank certificate name, 1 a key file that does not
  // exist, 2 an empty key name. The odd case and blanks in client-auth still count as required,
  // hence the warning about the missing CA.
  const Json listen = {
      {"client-auth", " REQUIRED "},
      {"certs", {certJson("  ", m().leaf.key), certJson(m().leaf.cert, missing), certJson(m().leaf.cert, "")}},
      {"ca", nullptr}};
  // The blank CA name is reported as an empty path and the key-only file as holding no
  // certificate; the valid root in third place adds no message.
  const Json connect = {
      {"tls", true}, {"certs", {certJson(missing, m().leaf.key)}}, {"ca", {"   ", keyOnly, m().root.cert}}};
  const std::string position = std::string(kLabel) + " - ";
  // Listen side first, with its CA check ahead of its certificates, then the connect side's
  // certificates and CAs. A file that cannot be read gives two warnings, since loading still goes
  // on with empty input.
  expectFailure(
      runProgram(options(writeConfig({tunnel(listen, connect)}))),
      warning("The CA certificate is required to validate client certificates: 0:" + std::string(kLabel) + ".") +
          warning("The server certificate file is required: 0:" + position + "0.") +
          warning("Failed to load server certificate:   .", "no CERTIFICATE block in the certificate input") +
          warning("Failed to read server private key file: " + missing + ".", missingError(missing)) +
          warning("Failed to load server certificate: " + m().leaf.cert + ".", "no PEM block in the key input") +
          warning("The server private file is required: 0:" + position + "2.") +
          warning("Failed to load server certificate: " + m().leaf.cert + ".", "no PEM block in the key input") +
          warning("Failed to read client certificate file: " + missing + ".", missingError(missing)) +
          warning("Failed to load client certificate: " + missing + ".",
                  "no CERTIFICATE block in the certificate input") +
          warning("Failed to read CA certificate file: .", missingError("")) +
          warning("Falied to load CA certificate file: " + keyOnly + "."));
}

TEST_F(LoadFiles, ConnectSideSkippedWhenTlsIsFalse) {
  const std::string missing = dir_.file("missing.pem");
  // Each entry would draw a warning if it were read, so a clean start shows that the whole side
  // was passed over.
  const Json connect = {
      {"tls", false}, {"certs", {certJson(missing, missing), certJson("", "")}}, {"ca", Json::array({missing})}};
  Child child(options(writeConfig({tunnel(Json::object(), connect)})));
  EXPECT_EQ(loadedStderr(child).find("client"), std::string::npos);
}

TEST_F(LoadFiles, ProcessEndsAfterTheFirstFailingTunnel) {
  const std::string missing = dir_.file("missing.key");
  const Json good = tunnel(offering({certJson(m().leaf.cert, m().leaf.key)}));
  const Json bad = tunnel(offering({certJson(m().leaf.cert, missing)}));
  const Json alsoBad = tunnel(offering({certJson("", "")}));
  // Both warnings of the second tunnel appear, so a tunnel is checked to its end before the
  // process stops. The third would have complained about required files, and the exact match shows
  // it was never reached.
  expectFailure(
      runProgram(options(writeConfig({good, bad, alsoBad}))),
      warning("Failed to read server private key file: " + missing + ".", missingError(missing)) +
          warning("Failed to load server certificate: " + m().leaf.cert + ".", "no PEM block in the key input"));
}

// Relative names resolve against the directory of the configuration file as named on the command line;
// the prompt and the load message show the names as written, spaces included.
TEST_F(LoadFiles, RelativeAndAbsoluteNames) {
  dir_.write("etc/certs/leaf.crt", m().leaf.certPem());
  keepPrivate(dir_.write("etc/certs/leaf.key", readFile(m().encryptedKey)));
  dir_.write("etc/ca.pem", m().root.certPem());
  const Json listen = {{"certs", {certJson(" certs/leaf.crt ", dir_.file("etc/certs/leaf.key"))}},
                       {"client-auth", "required"},
                       {"ca", Json::array({" ca.pem "})}};
  writeConfig({tunnel(listen)}, "etc/ferrygate.json");

  RunOptions relative = options("etc/ferrygate.json");
  // The working directory is the parent of etc, so certs/leaf.crt is found only if names resolve
  // against the configuration's directory.
  relative.cwd = dir_.path();
  relative.stdinText = std::string(kPass) + "\n";
  Child loaded(relative);
  EXPECT_TRUE(startsWith(loadedStderr(loaded), prompts(dir_.file("etc/certs/leaf.key"), 1))) << loaded.err();

  // The key name is normalized after joining: etc/../etc/./certs//none.key is reported as
  // etc/certs/none.key. The load message keeps the certificate name with its blanks.
  const Json broken = offering({certJson(" certs/none.crt ", "../etc/./certs//none.key")});
  writeConfig({tunnel(broken)}, "etc/ferrygate.json");
  // The reported paths keep the form of the command line: a relative configuration path gives
  // etc/certs/none.crt, an absolute one the full path.
  for (const std::string& base : {std::string("etc"), dir_.file("etc")}) {
    RunOptions o = options(base + "/ferrygate.json");
    o.cwd = dir_.path();
    // missingError runs in the test's own working directory, so for the relative base the file
    // must be absent there too.
    expectFailure(runProgram(o), warning("Failed to read server certificate file: " + base + "/certs/none.crt.",
                                         missingError(base + "/certs/none.crt")) +
                                     warning("Failed to read server private key file: " + base + "/certs/none.key.",
                                             missingError(base + "/certs/none.key")) +
                                     warning("Failed to load server certificate:  certs/none.crt .",
                                             "no CERTIFICATE block in the certificate input"));
  }
}

}  // namespace
}  // namespace ferrygate::test
