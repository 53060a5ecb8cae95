// SPDX-License-Identifier: BSD-2-Clause
// Certificate revocation lists through the built binary: CRLs signed by `openssl ca` refuse revoked client
// certificates (logged and counted as revoked) and a revoked backend; a CRL added by a reload refuses a
// client that passed before and ends its sessions; a stale CRL refuses with a warning.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/config_json.h"
#include "support/daemon.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/process.h"
#include "support/reload_peer.h"
#include "support/revoking_ca.h"
#include "support/tls_peers.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "hello-from-backend";

// root -> server, alice, bob, inter -> carol; inter is revoked by root, alice by root. The forger is another
// key under root's name.
struct Pki {
  TempDir dir;
  CertFiles root, forger, inter, server, alice, bob, carol;
  std::string chainOfCarol;
  Pki() {
    CertMaker make(dir);
    const std::vector<std::string> client{"clientAuth"};
    root = make.selfSigned("root", {.commonName = "Revoking Root", .ca = true});
    forger = make.selfSigned("forger", {.commonName = "Revoking Root", .ca = true});
    inter = make.issue("inter", {.commonName = "Revoked Intermediate", .ca = true}, root);
    server = make.issue("server",
                        {.commonName = "localhost",
                         .dnsNames = {"localhost"},
                         .ipAddresses = {"127.0.0.1"},
                         .extendedKeyUsages = {"serverAuth"}},
                        root);
    alice = make.issue("alice", {.commonName = "alice", .extendedKeyUsages = client}, root);
    bob = make.issue("bob", {.commonName = "bob", .extendedKeyUsages = client}, root);
    carol = make.issue("carol", {.commonName = "carol", .extendedKeyUsages = client}, inter);
    chainOfCarol = dir.write("carol-chain.pem", inter.certPem());
  }
};

const Pki& pki() {
  static const Pki made;
  return made;
}

void greet(Conn& conn) { conn.sendAll(kBanner + "\n"); }

RunResult sClient(int port, std::vector<std::string> args) {
  std::vector<std::string> all{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram({.args = all, .program = peerProgram("openssl"), .stdinText = "", .timeout = 15s});
}

bool served(const RunResult& result) { return result.out.find(kBanner) != std::string::npos; }
std::string shown(const RunResult& result) { return "stdout:\n" + result.out + "\nstderr:\n" + result.err; }

// A TLS listener that requires a client certificate of the PKI, checked against `crl` (none: no key).
Json checkingTunnel(int port, int backendPort, const std::vector<std::string>& crl) {
  Json tunnel = tunnelJson(port, backendPort);
  Json& listen = tunnel["listen"];
  listen["certs"] = Json::array({certJson(pki().server.cert, pki().server.key)});
  listen["client-auth"] = "required";
  listen["ca"] = Json::array({pki().root.cert});
  if (!crl.empty()) listen["crl"] = crl;
  return tunnel;
}

// A daemon with the connection log and the metrics endpoint in front of `tunnels`.
struct Observed {
  int metricsPort = freePort();
  Daemon daemon;
  explicit Observed(std::vector<Json> tunnels)
      : daemon([&] {
          Json config = Metered::withMetrics(std::move(tunnels), metricsPort);
          config["log"] = "connections";
          return config;
        }()) {}
  std::optional<double> sample(const std::string& series) {
    std::optional<double> value;
    waitUntil([&] { return (value = sampleValue(httpGet(metricsPort).value_or(""), series)).has_value(); });
    return value;
  }
};

struct RevocationCase {
  std::string name;
  CrlForm form;
  std::string version;
};

void PrintTo(const RevocationCase& c, std::ostream* os) { *os << c.name; }

class RevokedClients : public ::testing::TestWithParam<RevocationCase> {};

// Root's CRL revokes alice and the intermediate; the intermediate's own CRL revokes nobody. Bob passes; alice
// and carol, whose chain holds the revoked intermediate, are refused, each logged and counted as revoked.
TEST_P(RevokedClients, AreRefusedWithTheirReason) {
  const RevocationCase& c = GetParam();
  const TempDir files;
  const RevokingCa root(files, "root", pki().root), inter(files, "inter", pki().inter);
  root.revoke(pki().alice);
  root.revoke(pki().inter);
  const std::vector<std::string> crls{root.crl("root", c.form), inter.crl("inter", c.form)};
  Server backend(greet);
  const int port = freePort();
  Observed observed(std::vector<Json>{checkingTunnel(port, backend.port(), crls)});
  ASSERT_TRUE(observed.daemon.started()) << observed.daemon.err();

  const RunResult bob = sClient(port, {c.version, "-cert", pki().bob.cert, "-key", pki().bob.key});
  EXPECT_TRUE(served(bob)) << shown(bob);
  const RunResult alice = sClient(port, {c.version, "-cert", pki().alice.cert, "-key", pki().alice.key});
  EXPECT_FALSE(served(alice)) << shown(alice);
  const RunResult carol =
      sClient(port, {c.version, "-cert", pki().carol.cert, "-key", pki().carol.key, "-cert_chain", pki().chainOfCarol});
  EXPECT_FALSE(served(carol)) << shown(carol);

  EXPECT_TRUE(observed.daemon.waitForReports("end=handshake_failed:revoked", 2)) << observed.daemon.err();
  const std::string tunnel = tunnelLabel(port, backend.port());
  EXPECT_EQ(observed.sample(series("tls_handshake_failures_total", tunnel, "side=\"listen\",reason=\"revoked\"")), 2);
  // Each list's nextUpdate, a week from its signing.
  const std::optional<double> nextUpdate = observed.sample(series(
      "crl_next_update_seconds", tunnel, "side=\"listen\",file=\"" + crls[0] + "\",issuer=\"CN=Revoking Root\""));
  ASSERT_TRUE(nextUpdate.has_value());
  EXPECT_NEAR(*nextUpdate - static_cast<double>(std::time(nullptr)), 7 * 86400.0, 3600.0);
}

INSTANTIATE_TEST_SUITE_P(Revocation, RevokedClients,
                         ::testing::Values(RevocationCase{"pem tls1.3", CrlForm::pem, "-tls1_3"},
                                           RevocationCase{"der tls1.2", CrlForm::der, "-tls1_2"}),
                         ByCaseName());

// What came of a connection that presented `cert` and offered the session in `session`.
struct Offer {
  bool served, resumed;
};

Offer offerSession(int port, const CertFiles& cert, const std::string& session) {
  const RunResult result = sClient(port, {"-tls1_2", "-cert", cert.cert, "-key", cert.key, "-sess_in", session});
  return {served(result), result.out.find("Reused, ") != std::string::npos};
}

// Listeners sharing ticket keys resume each other's sessions under one client policy; a CRL added by a reload
// is part of it, so alice's session made before is not resumed after, and alice is refused.
TEST(Revocation, CrlAddedByReloadRefusesAndEndsSessions) {
  const TempDir files;
  const std::string keys = files.write("ticket.keys", ticketKeyLine());
  ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
  const RevokingCa root(files, "root", pki().root);
  root.revoke(pki().alice);
  const std::string crl = root.crl("root");
  Server backend(greet);
  const int port = freePort();
  const auto config = [&](const std::vector<std::string>& crls) {
    Json tunnel = checkingTunnel(port, backend.port(), crls);
    tunnel["listen"]["ticket-keys"] = keys;
    return configJson({tunnel});
  };
  Daemon daemon(config({}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const std::string session = files.file("alice-session.pem");
  const RunResult first =
      sClient(port, {"-tls1_2", "-cert", pki().alice.cert, "-key", pki().alice.key, "-sess_out", session});
  ASSERT_TRUE(served(first)) << shown(first);
  const Offer before = offerSession(port, pki().alice, session);
  ASSERT_TRUE(before.served && before.resumed);

  writeConfig(daemon.dir(), config({crl}));
  ASSERT_TRUE(reloadAndWait(daemon, 1)) << daemon.err();
  ASSERT_EQ(count(daemon.err(), kReloaded), 1u) << daemon.err();
  const Offer after = offerSession(port, pki().alice, session);
  EXPECT_FALSE(after.served || after.resumed);
  const RunResult bob = sClient(port, {"-tls1_2", "-cert", pki().bob.cert, "-key", pki().bob.key});
  EXPECT_TRUE(served(bob)) << shown(bob);
}

// The CRL files are watched with the other files: a list signed again in place reloads the configuration by
// itself, and the certificate it now revokes is refused.
TEST(Revocation, RenewedCrlFileIsReloadedByTheWatch) {
  const TempDir files;
  const RevokingCa root(files, "root", pki().root);
  const std::string crl = root.crl("root");
  Server backend(greet);
  const int port = freePort();
  Json config = configJson({checkingTunnel(port, backend.port(), {crl})});
  config["reload-interval"] = 1;
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const std::vector<std::string> alice{"-cert", pki().alice.cert, "-key", pki().alice.key};
  const RunResult before = sClient(port, alice);
  ASSERT_TRUE(served(before)) << shown(before);

  root.revoke(pki().alice);
  ASSERT_EQ(root.crl("root"), crl);
  ASSERT_TRUE(waitForOutcomes(daemon, 1)) << daemon.err();
  ASSERT_EQ(count(daemon.err(), kReloaded), 1u) << daemon.err();
  const RunResult after = sClient(port, alice);
  EXPECT_FALSE(served(after)) << shown(after);
}

// A list signed again under a new name and swapped in by a reload: the entry it adds refuses the client it
// revokes from the next handshake on, and the others still pass.
TEST(Revocation, CrlReplacedByReloadRevokesItsNewEntry) {
  const TempDir files;
  const RevokingCa root(files, "root", pki().root);
  const std::string before = root.crl("root-1");
  Server backend(greet);
  const int port = freePort();
  Daemon daemon(configJson({checkingTunnel(port, backend.port(), {before})}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const std::vector<std::string> alice{"-cert", pki().alice.cert, "-key", pki().alice.key};
  const RunResult first = sClient(port, alice);
  ASSERT_TRUE(served(first)) << shown(first);

  root.revoke(pki().alice);
  writeConfig(daemon.dir(), configJson({checkingTunnel(port, backend.port(), {root.crl("root-2")})}));
  ASSERT_TRUE(reloadAndWait(daemon, 1)) << daemon.err();
  ASSERT_EQ(count(daemon.err(), kReloaded), 1u) << daemon.err();
  const RunResult after = sClient(port, alice);
  EXPECT_FALSE(served(after)) << shown(after);
  const RunResult bob = sClient(port, {"-cert", pki().bob.cert, "-key", pki().bob.key});
  EXPECT_TRUE(served(bob)) << shown(bob);
}

// A list under the CA's name but signed by another key revokes nobody, yet it is the only list for the CA's
// certificates: their chains fail its signature check, and every client is refused (fails closed).
TEST(Revocation, ForgedCrlRefusesEveryClient) {
  const TempDir files;
  const RevokingCa forger(files, "forger", pki().forger);
  const std::string forged = forger.crl("forged");
  Server backend(greet);
  const int port = freePort();
  Observed observed(std::vector<Json>{checkingTunnel(port, backend.port(), {forged})});
  ASSERT_TRUE(observed.daemon.started()) << observed.daemon.err();
  for (const CertFiles* client : {&pki().bob, &pki().alice}) {
    const RunResult result = sClient(port, {"-cert", client->cert, "-key", client->key});
    EXPECT_FALSE(served(result)) << shown(result);
  }
  EXPECT_TRUE(observed.daemon.waitForReports("end=handshake_failed:", 2)) << observed.daemon.err();
}

class CheckedBackends : public ::testing::TestWithParam<bool> {};

// The backend presents a certificate its CA revoked: the tunnel never reaches it, and says why. Under the
// same CA's list without that entry it is reached.
TEST_P(CheckedBackends, AreReachedUnlessRevoked) {
  const bool revoked = GetParam();
  const TempDir files;
  const RevokingCa root(files, "root", pki().root);
  if (revoked) root.revoke(pki().server);
  const std::string crl = root.crl("root", CrlForm::der);
  int backendPort = 0;
  const auto backend = startOpensslServer(backendPort, {"-cert", pki().server.cert, "-key", pki().server.key, "-rev"});
  const int port = freePort();
  Json connect = endpointJson(backendPort);
  connect.update({{"timeout", 5}, {"tls", true}, {"ca", Json::array({pki().root.cert})}, {"crl", {crl}}});
  Metered metered(std::vector<Json>{tunnelJson(endpointJson(port), connect)});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();

  Conn conn = Conn::dial("127.0.0.1", port);
  ASSERT_TRUE(conn.valid() && conn.sendAll("ping\n"));
  if (!revoked) {
    EXPECT_EQ(conn.readExactly(5), "gnip\n") << metered.daemon.err();
    return;
  }
  EXPECT_EQ(conn.readExactly(5), "");
  EXPECT_TRUE(metered.daemon.waitForReports("certificate verify failed: certificate revoked", 1))
      << metered.daemon.err();
  const std::string tunnel = tunnelLabel(port, backendPort);
  EXPECT_TRUE(metered.reaches(series("backend_dial_failures_total", tunnel, "reason=\"tls\""), 1)) << metered.page();
}

INSTANTIATE_TEST_SUITE_P(Revocation, CheckedBackends, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& testCase) {
                           return testCase.param ? "revoked" : "unrevoked";
                         });

// Handshakes at once, spread over the workers that share the prepared store: each client is judged by the
// list, the revoked one refused every time and the other served every time.
TEST(Revocation, ConcurrentHandshakesAreEachJudged) {
  const TempDir files;
  const RevokingCa root(files, "root", pki().root);
  root.revoke(pki().alice);
  const std::string crl = root.crl("root");
  Server backend(greet);
  const int port = freePort();
  Daemon daemon(configJson({checkingTunnel(port, backend.port(), {crl})}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  constexpr int kClients = 8;
  std::vector<std::future<RunResult>> results;
  for (int i = 0; i < kClients; ++i) {
    const CertFiles& client = i % 2 == 0 ? pki().alice : pki().bob;
    results.push_back(std::async(std::launch::async, [&, cert = client.cert, key = client.key] {
      return sClient(port, {"-cert", cert, "-key", key});
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    const RunResult result = results[static_cast<size_t>(i)].get();
    EXPECT_EQ(served(result), i % 2 != 0) << "client " << i << "\n" << shown(result);
  }
}

// A CRL past its nextUpdate is warned of at the start, and refuses every certificate it covers (OpenSSL's
// rule), revoked or not.
TEST(Revocation, StaleCrlWarnsAndRefuses) {
  const TempDir files;
  const RevokingCa root(files, "root", pki().root);
  const std::string crl = root.crl("stale", CrlForm::pem, true);
  Server backend(greet);
  const int port = freePort();
  Daemon daemon(configJson({checkingTunnel(port, backend.port(), {crl})}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  EXPECT_NE(daemon.err().find(
                "The CRL file is past its next update, so the certificates it covers are refused: " + crl + "."),
            std::string::npos)
      << daemon.err();
  const RunResult bob = sClient(port, {"-cert", pki().bob.cert, "-key", pki().bob.key});
  EXPECT_FALSE(served(bob)) << shown(bob);
}

}  // namespace
}  // namespace ferrygate::test
