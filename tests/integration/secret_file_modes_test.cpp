// SPDX-License-Identifier: BSD-2-Clause
// Files that hold secrets, through the built binary: a private key, a ticket-key file and a configuration
// with a pass phrase, at each mode, when the daemon starts and when it reloads. Other users reading one is
// warned about, other users writing one is refused, and the group bits alone say nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <tuple>

#include "support/certs.h"
#include "support/config_json.h"
#include "support/daemon.h"
#include "support/environment.h"
#include "support/net.h"
#include "support/reload_peer.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

enum class Secret { Key, TicketKeys, ConfigWithPassphrase };
enum class Outcome { Silent, Warned, Refused };

struct SecretFile {
  std::string name;
  Secret secret;
  int refusedStart;  // the exit status of a start that refuses the file
};

struct ModeCase {
  unsigned mode;
  Outcome outcome;
};

const SecretFile kFiles[] = {{"KeyFile", Secret::Key, 2},
                             {"TicketKeyFile", Secret::TicketKeys, 2},
                             {"ConfigWithPassphrase", Secret::ConfigWithPassphrase, 3}};
// 0640 is the documented set-up (root:ssl-cert): readable by the daemon's group only.
const ModeCase kModes[] = {
    {0600, Outcome::Silent}, {0640, Outcome::Silent}, {0644, Outcome::Warned}, {0666, Outcome::Refused}};

const std::string kPassphrase = "sesame";

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// The case in ctest's list.
void PrintTo(const SecretFile& f, std::ostream* os) { *os << f.name; }
void PrintTo(const ModeCase& m, std::ostream* os) { *os << octal(m.mode); }

// A certificate with its key in the clear and encrypted under kPassphrase, made once for the program.
struct KeyMaterial {
  TempDir dir;
  CertFiles files;
  std::string encryptedKey;
  KeyMaterial() {
    CertMaker make(dir);
    files = make.selfSigned("server", {.commonName = "localhost"});
    encryptedKey = readFile(make.legacyEncryptedKey(files, "aes128", kPassphrase));
  }
};

const KeyMaterial& material() {
  static const KeyMaterial made;
  return made;
}

class SecretFileModes : public testing::TestWithParam<std::tuple<SecretFile, ModeCase>> {
 protected:
  const SecretFile& file() const { return std::get<0>(GetParam()); }
  const ModeCase& modeCase() const { return std::get<1>(GetParam()); }

  // A TLS tunnel whose secret file under test has `mode`; every other secret file is private.
  void start(unsigned mode) {
    const Secret secret = file().secret;
    const bool encrypted = secret == Secret::ConfigWithPassphrase;
    const std::string key = writeAt("key.pem", encrypted ? material().encryptedKey : material().files.keyPem(),
                                    secret == Secret::Key ? mode : 0600);
    Json listen = endpointJson(freePort());
    listen["certs"] = Json::array(
        {certJson(material().files.cert, key, encrypted ? std::optional<std::string>(kPassphrase) : std::nullopt)});
    if (secret == Secret::TicketKeys) listen["ticket-keys"] = writeAt("tickets.keys", ticketKeyLine(), mode);
    // The daemon writes its configuration itself: the mask gives it the mode.
    const ScopedUmask mask(encrypted ? 0777 & ~mode : 0022);
    daemon_ = std::make_unique<Daemon>(configJson({tunnelJson(listen, endpointJson(freePort()))}));
    secretPath_ = pathUnderTest(key);
    struct stat st {};
    ASSERT_EQ(::stat(secretPath_.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, mode) << secretPath_;
  }

  std::string pathUnderTest(const std::string& key) const {
    switch (file().secret) {
      case Secret::Key: return key;
      case Secret::TicketKeys: return files_.file("tickets.keys");
      case Secret::ConfigWithPassphrase: return daemon_->dir().file("config.json");
    }
    return {};
  }

  std::string writeAt(const std::string& name, const std::string& content, unsigned mode) const {
    const std::string path = files_.write(name, content);
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string warning(unsigned mode) const {
    return secretPath_ + " holds secrets but is readable by other users (mode " + octal(mode) + ").";
  }
  std::string refusal(unsigned mode) const {
    return secretPath_ + " holds secrets but is writable by other users (mode " + octal(mode) + ")";
  }

  TempDir files_;
  std::unique_ptr<Daemon> daemon_;
  std::string secretPath_;
};

TEST_P(SecretFileModes, AtTheStart) {
  const unsigned mode = modeCase().mode;
  ASSERT_NO_FATAL_FAILURE(start(mode));
  if (modeCase().outcome == Outcome::Refused) {
    EXPECT_EQ(daemon_->child().wait(10s), std::optional<int>(file().refusedStart)) << daemon_->child().err();
    EXPECT_NE(daemon_->child().err().find(refusal(mode)), std::string::npos) << daemon_->child().err();
    return;
  }
  ASSERT_TRUE(daemon_->started()) << daemon_->err();
  const size_t warnings = modeCase().outcome == Outcome::Warned ? 1 : 0;
  EXPECT_EQ(count(daemon_->err(), warning(mode)), warnings) << daemon_->err();
  EXPECT_EQ(count(daemon_->err(), "other users"), warnings) << daemon_->err();
}

// The files are read again at a reload, and checked again: a file opened up meanwhile is told at once.
TEST_P(SecretFileModes, AtAReload) {
  const unsigned mode = modeCase().mode;
  ASSERT_NO_FATAL_FAILURE(start(0600));
  ASSERT_TRUE(daemon_->started()) << daemon_->err();
  ASSERT_EQ(::chmod(secretPath_.c_str(), mode), 0);
  ASSERT_TRUE(reloadAndWait(*daemon_, 1)) << daemon_->err();
  const std::string& err = daemon_->err();
  if (modeCase().outcome == Outcome::Refused) {
    EXPECT_NE(err.find(kReloadFailed), std::string::npos) << err;
    EXPECT_NE(err.find(refusal(mode)), std::string::npos) << err;
    return;
  }
  EXPECT_EQ(count(err, kReloaded), 1u) << err;
  const size_t warnings = modeCase().outcome == Outcome::Warned ? 1 : 0;
  EXPECT_EQ(count(err, warning(mode)), warnings) << err;
  EXPECT_EQ(count(err, "other users"), warnings) << err;
}

INSTANTIATE_TEST_SUITE_P(Modes, SecretFileModes, testing::Combine(testing::ValuesIn(kFiles), testing::ValuesIn(kModes)),
                         [](const testing::TestParamInfo<std::tuple<SecretFile, ModeCase>>& tested) {
                           return std::get<0>(tested.param).name + "_" + octal(std::get<1>(tested.param).mode);
                         });

}  // namespace
}  // namespace ferrygate::test
