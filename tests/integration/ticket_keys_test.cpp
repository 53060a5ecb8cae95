// SPDX-License-Identifier: BSD-2-Clause
// Shared session-ticket keys through the built binary: listeners reading one ticket-key file resume each
// other's sessions (openssl s_client -sess_out / -sess_in, TLS 1.2 and 1.3), others do not, and a bad file
// ends the start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "base/files.h"
#include "support/case_name.h"
#include "support/certs.h"
#include "support/daemon.h"
#include "support/handoff_start.h"
#include "support/net.h"
#include "support/process.h"
#include "support/tls_peers.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "hello-from-backend";

struct Listener {
  std::string ticketKeys;  // file name; empty: none
  std::string clientAuth, custom;
};

// A TLS tunnel on a port of its own in front of a backend that greets, in the foreground or, when
// `handOff`, started the normal way under the user nobody (which cannot read the files the first process
// read for it).
class Instance {
 public:
  Instance(const Listener& listener, const HandOffInstall* handOff = nullptr)
      : backend_([](Conn& conn) { conn.sendAll(kBanner + "\n"); }), port_(freePort()) {
    Json tunnel = tunnelJson(port_, backend_.port());
    tunnel["listen"]["certs"] = Json::array({certJson(localhostCert().cert, localhostCert().key)});
    if (!listener.ticketKeys.empty()) tunnel["listen"]["ticket-keys"] = listener.ticketKeys;
    if (!listener.clientAuth.empty()) tunnel["listen"]["client-auth"] = listener.clientAuth;
    if (!listener.custom.empty()) tunnel["listen"]["custom"] = listener.custom;
    Json config = configJson({tunnel});
    if (handOff == nullptr) {
      daemon_ = std::make_unique<Daemon>(config);
      started_ = daemon_->started();
      return;
    }
    config["user"] = "nobody";
    start_ = handOff->start(writeConfig(handOff->work(), config), handOff->tmp());
    started_ = start_.ok;
  }
  bool started() const { return started_; }
  int port() const { return port_; }

 private:
  Server backend_;
  int port_;
  std::unique_ptr<Daemon> daemon_;
  HandOffInstall::Start start_;
  bool started_ = false;
};

RunResult sClient(int port, std::vector<std::string> args) {
  std::vector<std::string> all{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram({.args = all, .program = peerProgram("openssl"), .stdinText = "", .timeout = 15s});
}

std::string shown(const RunResult& result) { return "stdout:\n" + result.out + "\nstderr:\n" + result.err; }

// A session made on `from` offered to `to`: true when `to` resumed it.
bool resumesOn(const Instance& from, const Instance& to, const std::string& version, const TempDir& dir) {
  const std::string session = dir.file("session" + version + ".pem");
  std::filesystem::remove(session);
  const RunResult made = sClient(from.port(), {version, "-sess_out", session});
  EXPECT_NE(made.out.find(kBanner), std::string::npos) << shown(made);
  if (!std::filesystem::exists(session)) return false;  // s_client keeps no session that cannot resume
  const RunResult again = sClient(to.port(), {version, "-sess_in", session});
  EXPECT_NE(again.out.find(kBanner), std::string::npos) << shown(again);
  const bool reused = again.out.find("Reused, ") != std::string::npos;
  EXPECT_NE(reused, again.out.find("New, ") != std::string::npos) << shown(again);
  return reused;
}

class SharedTicketKeys : public testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    files_ = std::make_unique<TempDir>();
    const std::string older = ticketKeyLine(), newer = ticketKeyLine();
    older_ = files_->write("older.keys", older);
    rotated_ = files_->write("rotated.keys", newer + older);
    other_ = files_->write("other.keys", ticketKeyLine());
    short_ = files_->write("short.keys", openssl({"rand", "-base64", "48"}));
    for (const std::string& file : {older_, rotated_, other_, short_}) chmod(file.c_str(), 0600);
  }
  static void TearDownTestSuite() { files_.reset(); }

  static inline std::unique_ptr<TempDir> files_;
  static inline std::string older_, rotated_, other_, short_;
  TempDir sessions_;
};

TEST_P(SharedTicketKeys, ResumeAcrossInstancesOfOneFileOnly) {
  const std::string& version = GetParam();
  Instance first({.ticketKeys = rotated_}), second({.ticketKeys = rotated_});
  Instance stranger({.ticketKeys = other_}), unshared({});
  Instance otherPolicy({.ticketKeys = rotated_, .clientAuth = "request"});
  ASSERT_TRUE(first.started() && second.started() && stranger.started() && unshared.started());
  ASSERT_TRUE(otherPolicy.started());

  EXPECT_TRUE(resumesOn(first, second, version, sessions_));
  EXPECT_TRUE(resumesOn(second, first, version, sessions_));
  EXPECT_FALSE(resumesOn(first, stranger, version, sessions_));
  EXPECT_FALSE(resumesOn(first, unshared, version, sessions_));
  EXPECT_FALSE(resumesOn(unshared, first, version, sessions_));
  // The session proved nothing about a client certificate, which this tunnel asks for.
  EXPECT_FALSE(resumesOn(first, otherPolicy, version, sessions_));
}

// A 48-byte key seals with AES-128 and a 16-byte HMAC key.
TEST_P(SharedTicketKeys, ShortKeysResumeAcrossInstancesToo) {
  Instance first({.ticketKeys = short_}), second({.ticketKeys = short_});
  ASSERT_TRUE(first.started() && second.started());
  EXPECT_TRUE(resumesOn(first, second, GetParam(), sessions_));
}

// Rotation: an instance already on the new file still opens the tickets of the old key; the newest key seals.
TEST_P(SharedTicketKeys, OlderKeysStillOpenTicketsTheNewestSeals) {
  const std::string& version = GetParam();
  Instance behind({.ticketKeys = older_}), ahead({.ticketKeys = rotated_});
  ASSERT_TRUE(behind.started() && ahead.started());
  EXPECT_TRUE(resumesOn(behind, ahead, version, sessions_));
  EXPECT_FALSE(resumesOn(ahead, behind, version, sessions_));
}

TEST_P(SharedTicketKeys, NoTicketsWhenTheyAreDisabled) {
  const std::string& version = GetParam();
  Instance sealing({.ticketKeys = rotated_});
  Instance off({.ticketKeys = rotated_, .custom = "sessionTicketsDisabled: true"});
  ASSERT_TRUE(sealing.started() && off.started());
  const RunResult ticketless = sClient(off.port(), {version});
  EXPECT_EQ(ticketless.out.find("TLS session ticket"), std::string::npos) << shown(ticketless);
  EXPECT_FALSE(resumesOn(off, sealing, version, sessions_));
  EXPECT_FALSE(resumesOn(sealing, off, version, sessions_));
}

// The daemon runs as nobody, who cannot read the key file: the keys reach it through the hand-off.
TEST_P(SharedTicketKeys, KeysTravelInTheHandOff) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a daemon under another user";
  const HandOffInstall install;
  Instance foreground({.ticketKeys = rotated_}), handedOff({.ticketKeys = rotated_}, &install);
  ASSERT_TRUE(foreground.started() && handedOff.started());
  EXPECT_TRUE(resumesOn(foreground, handedOff, GetParam(), sessions_));
}

std::string versionName(const testing::TestParamInfo<std::string>& version) { return caseName(version.param); }

INSTANTIATE_TEST_SUITE_P(Versions, SharedTicketKeys, testing::Values("-tls1_2", "-tls1_3"), versionName);

struct BadFileCase {
  const char* name;
  const char* content;  // nullptr: no such file
  const char* error;
};

class BadTicketKeyFile : public testing::TestWithParam<BadFileCase> {};

TEST_P(BadTicketKeyFile, EndsTheStart) {
  const BadFileCase& c = GetParam();
  TempDir dir;
  const std::string keys = dir.file("ticket.keys");
  if (c.content != nullptr) keepPrivate(dir.write("ticket.keys", c.content));
  Json tunnel = tunnelJson(freePort(), freePort());
  tunnel["listen"]["certs"] = Json::array({certJson(localhostCert().cert, localhostCert().key)});
  tunnel["listen"]["ticket-keys"] = "ticket.keys";  // relative to the configuration's directory
  const std::string config = writeConfig(dir, configJson({tunnel}));
  const RunResult r = runProgram({.args = {"--mono", "--foreground", "--config", config}});
  const std::string error = c.content != nullptr ? c.error : readFileText(keys, FileKinds::regular).error().text;
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "ABORTED: Failed to load ticket keys file: " + keys + ".\n         Error: " + error + ".\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadTicketKeyFile,
    testing::Values(BadFileCase{"Missing", nullptr, ""}, BadFileCase{"Empty", "", "ticket keys: the file holds no key"},
                    BadFileCase{"NotBase64", "not a key\n", "ticket keys line 1: illegal base64 data"},
                    BadFileCase{"WrongLength", "\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n",
                                "ticket keys line 2: a key is 80 or 48 bytes, not 32"}),
    ByCaseName());

}  // namespace
}  // namespace ferrygate::test
