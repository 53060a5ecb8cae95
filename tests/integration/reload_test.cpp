// SPDX-License-Identifier: BSD-2-Clause
// Reloading the configuration on SIGHUP while the tunnels run: new certificates and tunnels for new
// clients, open relays untouched, and a broken configuration leaving the running one in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/config_json.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/proc_stats.h"
#include "support/reload_peer.h"
#include "support/stream_peer.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// Two certificates for "localhost", told apart by their CN, made once for the whole program.
struct TwoCerts {
  TempDir dir;
  CertFiles a, b;
  TwoCerts() {
    CertMaker make(dir);
    a = make.selfSigned("a", {.commonName = "cert-a", .dnsNames = {"localhost"}});
    b = make.selfSigned("b", {.commonName = "cert-b", .dnsNames = {"localhost"}});
  }
};

const TwoCerts& certs() {
  static const TwoCerts made;
  return made;
}

// A daemon with one TLS tunnel in front of an echo server; its certificate files ("cert.pem", "key.pem")
// and its configuration can be replaced the way issuers and administrators do it.
class TlsReload : public ::testing::Test {
 public:
  void SetUp() override {
    useCert(certs().a);
    daemon_ = std::make_unique<Daemon>(config());
    ASSERT_TRUE(daemon_->started()) << daemon_->err();
  }

  Json config() const {
    Json listen = endpointJson(port_);
    listen["certs"] = Json::array({certJson(files_.file("cert.pem"), files_.file("key.pem"))});
    Json config = configJson({tunnelJson(listen, endpointJson(echo_.port()))});
    if (interval_ > 0) config["reload-interval"] = interval_;
    return config;
  }
  void useCert(const CertFiles& cert) {
    replaceFile(files_, "cert.pem", cert.certPem());
    replaceFile(files_, "key.pem", cert.keyPem());
  }
  void replaceKey(const std::string& pem) { replaceFile(files_, "key.pem", pem); }
  void removeKey() { std::remove(files_.file("key.pem").c_str()); }
  void writeConfigText(const std::string& text) { replaceFile(daemon_->dir(), "config.json", text); }
  void writeConfig(const Json& config) { writeConfigText(config.dump()); }
  int echoPort() const { return echo_.port(); }
  int busyPort() const { return busy_.port(); }

 protected:
  // Written beside and renamed into place, as certificate issuers do.
  static void replaceFile(const TempDir& dir, const std::string& name, const std::string& content) {
    const std::string fresh = keepPrivate(dir.write(name + ".new", content));
    ASSERT_EQ(std::rename(fresh.c_str(), dir.file(name).c_str()), 0);
  }

  int interval_ = 0;  // "reload-interval", when set
  Server echo_{echoBack};
  Server busy_{echoBack};  // holds a port another tunnel cannot take
  int port_ = freePort();
  TempDir files_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(TlsReload, NewClientsGetTheNewCertificateWhileAnOpenRelayGoesOn) {
  TlsClient before(port_, 0);
  ASSERT_TRUE(before.peer.ready());
  EXPECT_EQ(presentedName(before.peer), "cert-a");
  ASSERT_TRUE(before.peer.send("ping-1"));
  EXPECT_EQ(before.peer.receive(6), "ping-1");

  useCert(certs().b);
  ASSERT_TRUE(reloadAndWait(*daemon_, 1)) << daemon_->err();
  EXPECT_EQ(count(daemon_->err(), kReloaded), 1u) << daemon_->err();
  EXPECT_EQ(echoOverTls(port_, "after"), "cert-b");

  // The relay opened before the reload passes bytes both ways until it is closed.
  const std::string data = randomBytes(1 << 20, 3);
  std::thread sender([&] { before.peer.send(data); });
  EXPECT_EQ(checksum(before.peer.receive(data.size())), checksum(data));
  sender.join();
  before.peer.end(Ending::clean);
  EXPECT_EQ(before.peer.receiveAll().end, StreamEnd::closureAlert);
}

TEST_F(TlsReload, UnderLoadNoConnectionFails) {
  const int kClients = 50;
  const int kReloads = sanitized() ? 6 : 20;
  std::atomic<bool> done{false};
  std::atomic<int> exchanges{0}, failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string data = randomBytes(2048, static_cast<uint32_t>(i));
      // Bounded by the reloads below; the iteration cap stops a client even if they never come.
      for (int round = 0; round < 2000 && !done; ++round) {
        if (echoOverTls(port_, data).empty()) ++failures;
        ++exchanges;
      }
    });
  }
  for (int i = 1; i <= kReloads; ++i) {
    useCert(i % 2 == 1 ? certs().b : certs().a);
    ASSERT_TRUE(reloadAndWait(*daemon_, i)) << daemon_->err();
    std::this_thread::sleep_for(150ms);  // let clients run on each configuration
  }
  done = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures, 0) << "of " << exchanges;
  EXPECT_EQ(count(daemon_->err(), kReloaded), static_cast<size_t>(kReloads)) << daemon_->err();
  EXPECT_EQ(count(daemon_->err(), "WARNING"), 0u) << daemon_->err();
}

// A termination signal ends the process as always while a reload of many TLS tunnels is under way.
TEST(ReloadSignals, TerminationDuringAReloadEndsAtOnce) {
  std::vector<Json> tunnels;
  Server echo(echoBack);
  for (int i = 0; i < 10; ++i) {
    Json listen = endpointJson(freePort());
    listen["certs"] = Json::array({certJson(certs().a.cert, certs().a.key)});
    tunnels.push_back(tunnelJson(listen, endpointJson(echo.port())));
  }
  Daemon daemon(configJson(tunnels));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  ::kill(daemon.child().pid(), SIGHUP);
  ::kill(daemon.child().pid(), SIGTERM);
  EXPECT_EQ(daemon.child().wait(10s), std::optional<int>(0));
  EXPECT_TRUE(daemon.child().out().ends_with(")\n\n\n")) << daemon.child().out();
  EXPECT_EQ(count(daemon.child().err(), kReloaded), 0u) << daemon.child().err();
}

class TimedReload : public TlsReload {
 public:
  void SetUp() override {
    interval_ = 1;
    TlsReload::SetUp();
  }
};

TEST_F(TimedReload, CertificateRenamedIntoPlaceIsPickedUp) {
  EXPECT_EQ(echoOverTls(port_, "before"), "cert-a");
  useCert(certs().b);
  ASSERT_TRUE(waitForOutcomes(*daemon_, 1)) << daemon_->err();
  EXPECT_EQ(count(daemon_->err(), kReloaded), 1u) << daemon_->err();
  EXPECT_EQ(echoOverTls(port_, "after"), "cert-b");
}

// A reload that fails keeps the running configuration and the process, with one warning naming the cause.
struct FailureCase {
  std::string name;
  std::function<void(TlsReload&, const CertMaker&)> breakIt;
  std::string cause;  // part of the warning
};

class ReloadFailure : public TlsReload, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ReloadFailure, LeavesTheRunningConfigurationServing) {
  TempDir scratch;
  CertMaker make(scratch);
  GetParam().breakIt(*this, make);
  ASSERT_TRUE(reloadAndWait(*daemon_, 1)) << daemon_->err();
  const std::string err = daemon_->err();
  EXPECT_EQ(count(err, kReloadFailed), 1u) << err;
  EXPECT_EQ(count(err, "WARNING"), 1u) << err;
  EXPECT_NE(err.find(kReloadFailed), std::string::npos);
  EXPECT_NE(err.substr(err.find(kReloadFailed)).find(GetParam().cause), std::string::npos) << err;
  EXPECT_EQ(count(err, kReloaded), 0u) << err;
  EXPECT_TRUE(daemon_->child().running());
  EXPECT_EQ(echoOverTls(port_, "still"), "cert-a");
}

Json withListenCustom(Json config, const std::string& custom) {
  config["tunnels"][0]["listen"]["custom"] = custom;
  return config;
}

INSTANTIATE_TEST_SUITE_P(
    Reload, ReloadFailure,
    ::testing::Values(
        FailureCase{"InvalidJson",
                    [](TlsReload& fixture, const CertMaker&) { fixture.writeConfigText("{\"tunnels\": ["); }, ""},
        FailureCase{"UnreadableKey", [](TlsReload& fixture, const CertMaker&) { fixture.removeKey(); },
                    "key.pem: no such file or directory"},
        FailureCase{"EncryptedKeyWithoutPassphrase",
                    [](TlsReload& fixture, const CertMaker& make) {
                      fixture.replaceKey(readFile(make.legacyEncryptedKey(certs().a, "aes128", "secret")));
                    },
                    "decryption password incorrect"},
        FailureCase{"InvalidCustomText",
                    [](TlsReload& fixture, const CertMaker&) {
                      fixture.writeConfig(withListenCustom(fixture.config(), "bogus: 1"));
                    },
                    "listen settings is invalid"},
        FailureCase{"NewListenAddressInUse",
                    [](TlsReload& fixture, const CertMaker&) {
                      Json config = fixture.config();
                      config["tunnels"].push_back(tunnelJson(fixture.busyPort(), fixture.echoPort()));
                      fixture.writeConfig(config);
                    },
                    "address already in use"}),
    ByCaseName());

}  // namespace
}  // namespace ferrygate::test
