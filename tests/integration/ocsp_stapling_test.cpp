// SPDX-License-Identifier: BSD-2-Clause
// OCSP stapling through the built binary, with responses made by `openssl ocsp` and read by
// `openssl s_client -status` and gnutls-cli: a response is stapled for the certificate it answers for (TLS 1.2
// and 1.3), signed by its issuer or a delegated responder, a revoked status too; one for another certificate,
// signed by another CA, of an unknown status, past its next update or without the issuer at hand is not, with
// a warning; each certificate chosen by SNI staples its own; a response replaced on disk is taken by a reload
// under load and by the file watch; one that runs out while running stops being stapled; resumed sessions,
// the hand-off to a daemon and a drain carry on; the next-update gauge.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/config_json.h"
#include "support/daemon.h"
#include "support/handoff_start.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/process.h"
#include "support/reload_peer.h"
#include "support/stream_peer.h"
#include "support/tls_peers.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "hello-from-backend";
const std::string kNotStapled = "The OCSP response is not stapled: ";
const std::string kRevokedStapled =
    "WARNING: The OCSP response says its certificate is revoked; it is stapled so that checking clients refuse it: ";

enum class Status { good, revoked, unknown };

// When a response was made and for how long it holds: `since` seconds ago, for `minutes`.
struct Validity {
  int since = 0;
  int minutes = 7 * 24 * 60;
};

// Who signs a response: the root, a responder the root delegated to, or a CA that did not issue the
// certificate.
enum class Signer { issuer, delegate, stranger };

// root -> a.test, b.test, responder (for OCSP signing); stranger, a root of its own. Each certificate file holds
// its leaf and root, so the issuer is at hand.
struct Pki {
  TempDir dir;
  CertFiles root, a, b, responder, stranger;
  std::string aChain, bChain;
  Pki() {
    CertMaker make(dir);
    root = make.selfSigned("root", {.commonName = "Stapling Root", .ca = true});
    const auto leaf = [&](const std::string& name) {
      return make.issue(name, {.commonName = name, .dnsNames = {name}, .extendedKeyUsages = {"serverAuth"}}, root);
    };
    a = leaf("a.test");
    b = leaf("b.test");
    responder =
        make.issue("responder", {.commonName = "Stapling Responder", .extendedKeyUsages = {"OCSPSigning"}}, root);
    stranger = make.selfSigned("stranger", {.commonName = "Stapling Root", .ca = true});
    aChain = dir.write("a-chain.pem", a.certPem() + root.certPem());
    bChain = dir.write("b-chain.pem", b.certPem() + root.certPem());
  }
};

const Pki& pki() {
  static const Pki made;
  return made;
}

// The root's answer about `cert`, signed by the root as `openssl ocsp` answers from its index of issued and
// revoked certificates, written to `file` in DER.
std::string respond(const TempDir& dir, const CertFiles& cert, Status status, const std::string& file,
                    Validity validity = {}, Signer signer = Signer::issuer) {
  const CertFiles& signing =
      signer == Signer::issuer ? pki().root : (signer == Signer::delegate ? pki().responder : pki().stranger);
  std::string serial = openssl({"x509", "-in", cert.cert, "-noout", "-serial"});  // "serial=HEX\n"
  serial = serial.substr(serial.find('=') + 1, serial.find('\n') - serial.find('=') - 1);
  // An `openssl ca` database line: status, expiry, revocation time, serial, file, subject.
  const std::string row = serial + "\tunknown\t/CN=" + serial + "\n";
  const std::string index = status == Status::good      ? "V\t301231000000Z\t\t" + row
                            : status == Status::revoked ? "R\t301231000000Z\t200101000000Z\t" + row
                                                        : "";
  const std::string out = dir.file(file);
  // faketime sets the clock back by `since` (thisUpdate); -nmin sets nextUpdate from there.
  const std::vector<std::string> args{"-f",
                                      "-" + std::to_string(validity.since) + "s",
                                      "openssl",
                                      "ocsp",
                                      "-index",
                                      dir.write(file + ".index", index),
                                      "-rsigner",
                                      signing.cert,
                                      "-rkey",
                                      signing.key,
                                      "-CA",
                                      pki().root.cert,
                                      "-issuer",
                                      pki().root.cert,
                                      "-cert",
                                      cert.cert,
                                      "-no_nonce",
                                      "-nmin",
                                      std::to_string(validity.minutes),
                                      "-respout",
                                      out + ".new"};
  const RunResult made = runProgram({.args = args, .program = peerProgram("faketime")});
  EXPECT_EQ(made.status, 0) << made.err;
  // Renamed into place, as a fetching job does.
  EXPECT_EQ(std::rename((out + ".new").c_str(), out.c_str()), 0);
  return out;
}

void greet(Conn& conn) { conn.sendAll(kBanner + "\n"); }

// s_client asking for the certificate status; it stays until the backend closes unless told to leave once the
// handshake is done (`stay` false), which a backend that never closes needs.
RunResult sClient(int port, std::vector<std::string> args, bool stay = true) {
  std::vector<std::string> all{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-status"};
  if (stay) all.push_back("-ign_eof");
  all.insert(all.end(), args.begin(), args.end());
  return runProgram({.args = all, .program = peerProgram("openssl"), .stdinText = "", .timeout = 15s});
}

bool served(const RunResult& result) { return result.out.find(kBanner) != std::string::npos; }
std::string shown(const RunResult& result) { return "stdout:\n" + result.out + "\nstderr:\n" + result.err; }

// The status the stapled response gave, as s_client prints it ("good", "revoked"); empty when none came.
std::string stapledStatus(const RunResult& result) {
  if (result.out.find("OCSP Response Status: successful") == std::string::npos) return {};
  const std::string mark = "Cert Status: ";
  const size_t at = result.out.find(mark);
  if (at == std::string::npos) return "?";
  return result.out.substr(at + mark.size(), result.out.find('\n', at) - at - mark.size());
}

// gnutls-cli on the port for `name`, trusting the root; what it printed.
RunResult gnutlsClient(int port, const std::string& name) {
  return runProgram({.args = {"--port", std::to_string(port), "--x509cafile", pki().root.cert, "--sni-hostname", name,
                              "--verify-hostname", name, "127.0.0.1"},
                     .program = peerProgram("gnutls-cli"),
                     .stdinText = "",
                     .timeout = 15s});
}

Json entry(const std::string& chain, const CertFiles& cert, const std::string& ocsp) {
  Json item = certJson(chain, cert.key);
  if (!ocsp.empty()) item["ocsp"] = ocsp;
  return item;
}

Json staplingTunnel(int port, int backendPort, std::vector<Json> certs) {
  Json tunnel = tunnelJson(port, backendPort);
  tunnel["listen"]["certs"] = std::move(certs);
  return tunnel;
}

struct StapleCase {
  std::string name;
  Status status;
  bool forOtherCertificate = false;
  bool leafOnly = false;  // the certificate file lacks the issuer
  Validity validity;
  Signer signer = Signer::issuer;
  std::string version = "-tls1_3";
  std::string stapled;  // the status s_client reads; empty: nothing stapled
  std::string why;      // the warning's error; empty: no warning
};

void PrintTo(const StapleCase& c, std::ostream* os) { *os << c.name; }

class OcspStapling : public ::testing::TestWithParam<StapleCase> {};

// Only a response that answers for the certificate, and now, is stapled; anything else is warned of at the
// start and the certificate goes out alone, the listener serving as before.
TEST_P(OcspStapling, StaplesOnlyAnAnswerForTheCertificate) {
  const StapleCase& c = GetParam();
  const TempDir files;
  const std::string response =
      respond(files, c.forOtherCertificate ? pki().b : pki().a, c.status, "a.ocsp", c.validity, c.signer);
  const std::string chain = c.leafOnly ? pki().a.cert : pki().aChain;
  Server backend(greet);
  const int port = freePort();
  Daemon daemon(configJson({staplingTunnel(port, backend.port(), {entry(chain, pki().a, response)})}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  const RunResult result = sClient(port, {c.version, "-servername", "a.test"});
  EXPECT_TRUE(served(result)) << shown(result);
  EXPECT_EQ(stapledStatus(result), c.stapled) << shown(result);
  if (c.why.empty()) {
    EXPECT_EQ(daemon.err().find(kNotStapled), std::string::npos) << daemon.err();
  } else {
    EXPECT_NE(daemon.err().find(warning(kNotStapled, response, c.why)), std::string::npos) << daemon.err();
  }
  EXPECT_EQ(daemon.err().find(kRevokedStapled) != std::string::npos, c.status == Status::revoked && c.why.empty())
      << daemon.err();
}

INSTANTIATE_TEST_SUITE_P(
    Ocsp, OcspStapling,
    ::testing::Values(
        StapleCase{.name = "good tls1.3", .status = Status::good, .stapled = "good"},
        StapleCase{.name = "good tls1.2", .status = Status::good, .version = "-tls1_2", .stapled = "good"},
        StapleCase{.name = "revoked", .status = Status::revoked, .stapled = "revoked"},
        StapleCase{.name = "signed by a delegated responder",
                   .status = Status::good,
                   .signer = Signer::delegate,
                   .stapled = "good"},
        StapleCase{.name = "signed by another CA",
                   .status = Status::good,
                   .signer = Signer::stranger,
                   .why = "the response is not signed by the certificate's issuer"},
        StapleCase{.name = "unknown", .status = Status::unknown, .why = "the responder does not know the certificate"},
        StapleCase{.name = "for another certificate",
                   .status = Status::good,
                   .forOtherCertificate = true,
                   .why = "the response does not answer for the certificate"},
        StapleCase{.name = "issuer not in the file",
                   .status = Status::good,
                   .leafOnly = true,
                   .why = "the certificate's issuer is not in its certificate file"},
        StapleCase{.name = "expired",
                   .status = Status::good,
                   .validity = {.since = 3 * 86400, .minutes = 24 * 60},
                   .version = "-tls1_2",
                   .why = "the response is past its next update"}),
    ByCaseName());

// Two certificates chosen by SNI, each with its own response: each client hears the answer for the
// certificate it was given, gnutls-cli included, and the gauge gives each response's next update.
TEST(OcspStaplingSni, EachCertificateStaplesItsOwnResponse) {
  const TempDir files;
  const std::string aResponse = respond(files, pki().a, Status::good, "a.ocsp");
  const std::string bResponse = respond(files, pki().b, Status::revoked, "b.ocsp");
  Server backend(greet);
  const int port = freePort();
  Metered metered(std::vector<Json>{staplingTunnel(
      port, backend.port(), {entry(pki().aChain, pki().a, aResponse), entry(pki().bChain, pki().b, bResponse)})});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();

  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    const RunResult a = sClient(port, {version, "-servername", "a.test"});
    EXPECT_EQ(stapledStatus(a), "good") << shown(a);
    EXPECT_NE(a.out.find("CN = a.test"), std::string::npos) << shown(a);
    const RunResult b = sClient(port, {version, "-servername", "b.test"});
    EXPECT_EQ(stapledStatus(b), "revoked") << shown(b);
  }
  // gnutls-cli trusts a.test, whose staple it checked, and refuses b.test by its stapled revocation.
  const RunResult a = gnutlsClient(port, "a.test");
  EXPECT_NE(a.out.find("- Options: OCSP status request"), std::string::npos) << shown(a);
  EXPECT_NE(a.out.find("- Status: The certificate is trusted."), std::string::npos) << shown(a);
  const RunResult b = gnutlsClient(port, "b.test");
  EXPECT_NE((b.out + b.err).find("revoked"), std::string::npos) << shown(b);

  const std::string tunnel = tunnelLabel(port, backend.port());
  for (const auto& [file, subject] : {std::pair{aResponse, "CN=a.test"}, std::pair{bResponse, "CN=b.test"}}) {
    const std::optional<double> nextUpdate =
        sampleValue(metered.page(), series("ocsp_next_update_seconds", tunnel,
                                           "side=\"listen\",file=\"" + file + "\",subject=\"" + subject + "\""));
    ASSERT_TRUE(nextUpdate.has_value()) << metered.page();
    EXPECT_NEAR(*nextUpdate - static_cast<double>(std::time(nullptr)), 7 * 86400.0, 3600.0);
  }
}

// Without "ocsp" nothing is stapled and the page has no OCSP family.
TEST(OcspStaplingMetrics, NoResponseNoStapleNoGauge) {
  Server backend(greet);
  const int port = freePort();
  Metered metered(std::vector<Json>{staplingTunnel(port, backend.port(), {entry(pki().aChain, pki().a, "")})});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();
  const RunResult result = sClient(port, {});
  EXPECT_TRUE(served(result)) << shown(result);
  EXPECT_EQ(stapledStatus(result), "") << shown(result);
  EXPECT_NE(result.out.find("OCSP response: no response sent"), std::string::npos) << shown(result);
  const std::string page = metered.page();
  EXPECT_NE(page.find("certificate_not_after_seconds"), std::string::npos) << page;
  EXPECT_EQ(page.find("ocsp"), std::string::npos) << page;
}

struct ResumeCase {
  std::string name;
  std::string version;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class OcspStaplingResumption : public ::testing::TestWithParam<ResumeCase> {};

// A resumed session sends no certificate and so no staple; it resumes and serves as without "ocsp".
TEST_P(OcspStaplingResumption, ResumedSessionsServe) {
  const TempDir files;
  const std::string response = respond(files, pki().a, Status::good, "a.ocsp");
  Server backend(greet);
  const int port = freePort();
  Daemon daemon(configJson({staplingTunnel(port, backend.port(), {entry(pki().aChain, pki().a, response)})}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const std::string session = files.file("session.pem");
  const RunResult first = sClient(port, {GetParam().version, "-sess_out", session});
  ASSERT_TRUE(served(first)) << shown(first);
  EXPECT_EQ(stapledStatus(first), "good") << shown(first);
  const RunResult again = sClient(port, {GetParam().version, "-sess_in", session});
  EXPECT_TRUE(served(again)) << shown(again);
  EXPECT_NE(again.out.find("Reused, "), std::string::npos) << shown(again);
}

INSTANTIATE_TEST_SUITE_P(Ocsp, OcspStaplingResumption,
                         ::testing::Values(ResumeCase{"tls1.2", "-tls1_2"}, ResumeCase{"tls1.3", "-tls1_3"}),
                         ByCaseName());

// Clients connect without pause while the response is replaced and the configuration reloaded: none fails,
// and the clients after the reload hear the new response.
TEST(OcspStaplingReload, ReplacedResponseUnderLoad) {
  const TempDir files;
  const std::string response = respond(files, pki().a, Status::good, "a.ocsp");
  Server backend(echoBack);
  const int port = freePort();
  Daemon daemon(configJson({staplingTunnel(port, backend.port(), {entry(pki().aChain, pki().a, response)})}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  ASSERT_EQ(stapledStatus(sClient(port, {}, false)), "good");

  std::atomic<bool> done{false};
  std::atomic<int> exchanges{0}, failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      // Bounded by the reloads below; the cap stops a client even if they never come.
      for (int round = 0; round < 2000 && !done; ++round) {
        if (echoOverTls(port, "ping").empty()) ++failures;
        ++exchanges;
      }
    });
  }
  const int kReloads = 4;
  for (int i = 1; i <= kReloads; ++i) {
    respond(files, pki().a, i % 2 == 1 ? Status::revoked : Status::good, "a.ocsp");
    ASSERT_TRUE(reloadAndWait(daemon, static_cast<size_t>(i))) << daemon.err();
    EXPECT_EQ(stapledStatus(sClient(port, {}, false)), i % 2 == 1 ? "revoked" : "good");
  }
  done = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures, 0) << "of " << exchanges;
  EXPECT_EQ(count(daemon.err(), kReloaded), static_cast<size_t>(kReloads)) << daemon.err();
}

// The response file is watched with the certificate files: one renamed into place reloads by itself, is
// stapled, and the gauge gives its next update.
TEST(OcspStaplingReload, RenewedResponseIsReloadedByTheWatch) {
  const TempDir files;
  const std::string response = respond(files, pki().a, Status::good, "a.ocsp");
  Server backend(greet);
  const int port = freePort();
  const int metricsPort = freePort();
  Json config = Metered::withMetrics({staplingTunnel(port, backend.port(), {entry(pki().aChain, pki().a, response)})},
                                     metricsPort);
  config["reload-interval"] = 1;
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  ASSERT_EQ(stapledStatus(sClient(port, {})), "good");
  const std::string gauge = series("ocsp_next_update_seconds", tunnelLabel(port, backend.port()),
                                   "side=\"listen\",file=\"" + response + "\",subject=\"CN=a.test\"");
  const auto daysLeft = [&] {
    const std::optional<double> nextUpdate = sampleValue(httpGet(metricsPort).value_or(""), gauge);
    return (nextUpdate.value_or(0) - static_cast<double>(std::time(nullptr))) / 86400;
  };
  EXPECT_NEAR(daysLeft(), 7, 0.1);

  respond(files, pki().a, Status::revoked, "a.ocsp", {.minutes = 14 * 24 * 60});
  ASSERT_TRUE(waitForOutcomes(daemon, 1)) << daemon.err();
  EXPECT_EQ(count(daemon.err(), kReloaded), 1u) << daemon.err();
  EXPECT_EQ(stapledStatus(sClient(port, {})), "revoked");
  EXPECT_NEAR(daysLeft(), 14, 0.1);
}

// A response whose next update comes while the listener runs is stapled until then and not after; the
// clients are served all along.
TEST(OcspStaplingExpiry, ResponseRunningOutStopsBeingStapled) {
  const TempDir files;
  // Made 90 s ago for two minutes: 30 s left.
  const std::string response = respond(files, pki().a, Status::good, "a.ocsp", {.since = 90, .minutes = 2});
  Server backend(greet);
  const int port = freePort();
  Daemon daemon(configJson({staplingTunnel(port, backend.port(), {entry(pki().aChain, pki().a, response)})}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const RunResult before = sClient(port, {});
  ASSERT_EQ(stapledStatus(before), "good") << shown(before);

  RunResult after;
  EXPECT_TRUE(waitUntil(
      [&] {
        after = sClient(port, {});
        return stapledStatus(after).empty();
      },
      60s));
  EXPECT_TRUE(served(after)) << shown(after);
  EXPECT_EQ(daemon.err().find(kNotStapled), std::string::npos) << daemon.err();
}

// The response travels to the daemon with the other file contents: a normal start, its daemon as nobody,
// staples what the first process read.
TEST(OcspStaplingHandOff, DaemonStaplesTheResponseTheFirstProcessRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a daemon under another user";
  const HandOffInstall install;
  const std::string response = respond(install.work(), pki().a, Status::good, "a.ocsp");
  Server backend(greet);
  const int port = freePort();
  Json config = configJson({staplingTunnel(port, backend.port(), {entry(pki().aChain, pki().a, response)})});
  config["user"] = "nobody";
  const HandOffInstall::Start s = install.start(writeConfig(install.work(), config), install.tmp());
  ASSERT_TRUE(s.ok) << s.first->out() << s.first->err();
  const RunResult result = sClient(port, {});
  EXPECT_TRUE(served(result)) << shown(result);
  EXPECT_EQ(stapledStatus(result), "good") << shown(result);
}

// A client that was stapled keeps its relay through a drain, which ends when it leaves.
TEST(OcspStaplingDrain, StapledRelayGoesOnWhileDraining) {
  const TempDir files;
  const std::string response = respond(files, pki().a, Status::good, "a.ocsp");
  Server backend(echoBack);
  const int port = freePort();
  Json config = configJson({staplingTunnel(port, backend.port(), {entry(pki().aChain, pki().a, response)})});
  config["drain-timeout"] = 10;
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn conn = Conn::dial("127.0.0.1", port);
  SslContext asking = testClientContext();
  SSL_CTX_set_tlsext_status_type(asking.get(), TLSEXT_STATUSTYPE_ocsp);
  StreamPeer peer(conn, asking.get(), false);
  ASSERT_TRUE(peer.ready());
  const unsigned char* stapled = nullptr;
  EXPECT_GT(SSL_get_tlsext_status_ocsp_resp(peer.ssl(), &stapled), 0);
  ASSERT_TRUE(peer.send("before"));
  EXPECT_EQ(peer.receive(6), "before");

  ::kill(daemon.child().pid(), SIGTERM);
  EXPECT_TRUE(waitUntil([&] { return !Conn::dial("127.0.0.1", port).valid(); }));
  ASSERT_TRUE(peer.send("during"));
  EXPECT_EQ(peer.receive(6), "during");
  peer.end(Ending::clean);
  EXPECT_EQ(daemon.child().wait(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace ferrygate::test
