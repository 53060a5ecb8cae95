// SPDX-License-Identifier: BSD-2-Clause
// Certificates kept the way certbot keeps them: the configuration names the live/ links, a renewal writes
// new archive files and then re-points the links. After a reload by the timer, by SIGHUP or through the
// shipped deploy hook, new clients get the new certificate and a relay open across the renewal goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/config_json.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/reload_peer.h"
#include "support/stream_peer.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// /etc/letsencrypt in small: archive/site/{cert,chain,fullchain,privkey}N.pem and the live/site/ links to the
// newest, relative as certbot makes them.
class CertbotTree {
 public:
  explicit CertbotTree(const TempDir& dir) : dir_(dir), root_(dir.path()) {
    std::filesystem::create_directories(root_ + "/archive/site");
    std::filesystem::create_directories(root_ + "/live/site");
  }

  std::string live(const std::string& kind) const { return root_ + "/live/site/" + kind + ".pem"; }

  // Writes version `n` of every file into archive/, then points each live/ link at it in certbot's order
  // (cert, privkey, chain, fullchain), each by removing the old link and making the new one.
  void renew(int n, const CertFiles& files) const {
    const std::string version = std::to_string(n);
    const std::string cert = files.certPem();
    write("cert" + version, cert);
    keepPrivate(write("privkey" + version, files.keyPem()));
    write("chain" + version, cert);
    write("fullchain" + version, cert);
    for (const char* kind : {"cert", "privkey", "chain", "fullchain"}) {
      std::filesystem::remove(live(kind));
      std::filesystem::create_symlink("../../archive/site/" + std::string(kind) + version + ".pem", live(kind));
    }
  }

 private:
  std::string write(const std::string& name, const std::string& content) const {
    return dir_.write("archive/site/" + name + ".pem", content);
  }

  const TempDir& dir_;
  std::string root_;
};

struct Trigger {
  std::string name;
  int reloadInterval;                       // "reload-interval"; 0: none
  std::function<void(Daemon&)> afterRenew;  // what the administrator's set-up does once certbot is done
};

void sendHangup(Daemon& daemon) { ASSERT_EQ(::kill(daemon.child().pid(), SIGHUP), 0); }

RunResult deployHook(Daemon& daemon) {
  return runProgram({.args = {std::string(FERRYGATE_SOURCE_DIR) + "/packaging/certbot/ferrygate-deploy-hook"},
                     .program = "/bin/sh",
                     .env = {{"FERRYGATE", binaryPath()},
                             {"FERRYGATE_CONFIG", daemon.dir().file("config.json")},
                             {"FERRYGATE_PID", std::to_string(daemon.child().pid())},
                             {"RENEWED_LINEAGE", "site"}}});
}

void runDeployHook(Daemon& daemon) {
  const RunResult hook = deployHook(daemon);
  EXPECT_EQ(hook.status, 0) << hook.out << hook.err;
}

const Trigger kTriggers[] = {
    {"ReloadInterval", 1, [](Daemon&) {}},
    {"Sighup", 0, sendHangup},
    {"DeployHook", 0, runDeployHook},
};

// A TLS tunnel on `port` to `backendPort` that serves the live certificate and key of `tree`.
Json liveTunnel(const CertbotTree& tree, int port, int backendPort) {
  Json listen = endpointJson(port);
  listen["certs"] = Json::array({certJson(tree.live("fullchain"), tree.live("privkey"))});
  return configJson({tunnelJson(listen, endpointJson(backendPort))});
}

class CertbotRenewal : public testing::TestWithParam<Trigger> {};

TEST_P(CertbotRenewal, NewClientsGetTheRenewedCertificateAndOpenRelaysGoOn) {
  const Trigger& trigger = GetParam();
  TempDir certs, letsencrypt;
  const CertMaker maker(certs);
  const CertFiles first = maker.selfSigned("first", {.commonName = "first", .dnsNames = {"localhost"}});
  const CertFiles renewed = maker.selfSigned("renewed", {.commonName = "renewed", .dnsNames = {"localhost"}});
  const CertbotTree tree(letsencrypt);
  tree.renew(1, first);

  Server echo(echoBack);
  const int port = freePort();
  Json config = liveTunnel(tree, port, echo.port());
  if (trigger.reloadInterval > 0) config["reload-interval"] = trigger.reloadInterval;
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();

  TlsClient open(port, 0);
  ASSERT_TRUE(open.peer.ready());
  EXPECT_EQ(presentedName(open.peer), "first");
  ASSERT_TRUE(open.peer.send("ping"));
  EXPECT_EQ(open.peer.receive(4), "ping");

  tree.renew(2, renewed);
  trigger.afterRenew(daemon);
  // The timer may catch the links half re-pointed (a key that does not match its certificate): that reload
  // fails and keeps the running certificate, and the next one, after the last link, takes the new one.
  EXPECT_TRUE(waitUntil([&] { return echoOverTls(port, "after") == "renewed"; }, 20s)) << daemon.err();
  EXPECT_GE(count(daemon.err(), kReloaded), 1u) << daemon.err();

  const std::string data = randomBytes(1 << 20, 7);
  std::thread sender([&] { open.peer.send(data); });
  EXPECT_EQ(checksum(open.peer.receive(data.size())), checksum(data));
  sender.join();
  open.peer.end(Ending::clean);
  EXPECT_EQ(open.peer.receiveAll().end, StreamEnd::closureAlert);
}

INSTANTIATE_TEST_SUITE_P(Triggers, CertbotRenewal, testing::ValuesIn(kTriggers), ByCaseName());

// A renewal whose files do not pass the check: the hook says why and does not reload.
TEST(CertbotDeployHook, AFailedCheckIsReportedAndNothingReloads) {
  TempDir certs, letsencrypt;
  const CertMaker maker(certs);
  const CertFiles first = maker.selfSigned("first", {.commonName = "first", .dnsNames = {"localhost"}});
  const CertFiles other = maker.selfSigned("other", {.commonName = "other", .dnsNames = {"localhost"}});
  const CertbotTree tree(letsencrypt);
  tree.renew(1, first);
  Server echo(echoBack);
  const int port = freePort();
  Daemon daemon(liveTunnel(tree, port, echo.port()));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  tree.renew(2, {first.cert, other.key});  // a key that does not belong to the certificate
  const RunResult hook = deployHook(daemon);
  EXPECT_EQ(hook.status, 1);
  EXPECT_NE(hook.err.find("ferrygate-deploy-hook: after the renewal of site, the check of " +
                          daemon.dir().file("config.json") + " failed; FerryGate was not reloaded"),
            std::string::npos)
      << hook.err;
  EXPECT_NE(hook.err.find("error: Failed to load server certificate: " + tree.live("fullchain")), std::string::npos)
      << hook.err;
  EXPECT_NE(hook.err.find("ABORTED: Configuration check failed: 1 error"), std::string::npos) << hook.err;
  EXPECT_EQ(echoOverTls(port, "still"), "first");
  EXPECT_EQ(reloadOutcomes(daemon), 0u) << daemon.err();
}

}  // namespace
}  // namespace ferrygate::test
