// SPDX-License-Identifier: BSD-2-Clause
// Reloads of a daemon from a normal start as root under "user": "nobody": with keys readable by nobody's
// group the daemon reloads; with keys only root can read the start warns and the reload fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/certs.h"
#include "support/config_json.h"
#include "support/handoff_start.h"
#include "support/net.h"
#include "support/reload_peer.h"

namespace ferrygate::test {
namespace {

class HandOffReload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a daemon under another user";
    install_ = std::make_unique<HandOffInstall>();
  }

  // Certificate `name` as cert.pem and key.pem in the working directory, the key with `mode`, owned by
  // root and nobody's group (65534).
  void useCert(const std::string& name, mode_t mode) {
    CertMaker make(install_->work());
    const CertFiles made = make.selfSigned(name, {.commonName = name, .dnsNames = {"localhost"}});
    const std::string cert = install_->work().write("cert.pem", made.certPem());
    const std::string key = install_->work().write("key.pem", made.keyPem());
    ASSERT_EQ(chown(key.c_str(), 0, 65534), 0);
    ASSERT_EQ(chmod(key.c_str(), mode), 0);
    ASSERT_EQ(chmod(cert.c_str(), 0644), 0);
  }

  HandOffInstall::Start start() {
    Json listen = endpointJson(port_);
    listen["certs"] = Json::array({certJson(install_->work().file("cert.pem"), install_->work().file("key.pem"))});
    Json config = configJson({tunnelJson(listen, endpointJson(echo_.port()))});
    config["user"] = "nobody";
    return install_->start(writeConfig(install_->work(), config), install_->tmp());
  }

  // Sends SIGHUP to the daemon and waits for a report starting with `report` in the output it shares with
  // the first process.
  bool reload(HandOffInstall::Start& s, const std::string& report) {
    ::kill(s.daemon->pid(), SIGHUP);
    return s.first->waitForStderr(report);
  }

  Server echo_{echoBack};
  int port_ = freePort();
  std::unique_ptr<HandOffInstall> install_;
};

TEST_F(HandOffReload, GroupReadableKeysReload) {
  useCert("cert-a", 0640);
  HandOffInstall::Start s = start();
  ASSERT_TRUE(s.ok) << s.first->out() << s.first->err();
  EXPECT_EQ(s.first->err().find("WARNING"), std::string::npos) << s.first->err();
  EXPECT_EQ(echoOverTls(port_, "before"), "cert-a");

  useCert("cert-b", 0640);
  ASSERT_TRUE(reload(s, kReloaded)) << s.first->err();
  EXPECT_EQ(echoOverTls(port_, "after"), "cert-b");
}

TEST_F(HandOffReload, KeysOnlyRootCanReadAreWarnedAndFailTheReload) {
  useCert("cert-a", 0600);
  HandOffInstall::Start s = start();
  ASSERT_TRUE(s.ok) << s.first->out() << s.first->err();
  const std::string key = install_->work().file("key.pem");
  EXPECT_NE(s.first->err().find("WARNING: " + key + " is not readable by user nobody: reloads will fail."),
            std::string::npos)
      << s.first->err();
  EXPECT_EQ(s.first->err().find("cert.pem is not readable"), std::string::npos) << s.first->err();

  ASSERT_TRUE(reload(s, kReloadFailed)) << s.first->err();
  EXPECT_NE(s.first->err().find("open " + key + ": permission denied"), std::string::npos) << s.first->err();
  EXPECT_EQ(echoOverTls(port_, "still"), "cert-a");
}

}  // namespace
}  // namespace ferrygate::test
