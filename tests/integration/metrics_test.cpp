// SPDX-License-Identifier: BSD-2-Clause
// The metrics endpoint's counters through the built binary: traffic of each kind over loopback (relays,
// refused and silent backends, failed and resumed TLS handshakes) moves each counter by exactly what was sent.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <ctime>
#include <memory>
#include <numeric>
#include <thread>

#include "support/certs.h"
#include "support/daemon.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/proc_stats.h"
#include "support/process.h"
#include "support/tls_peers.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// Reads the whole request, then answers with twice as many bytes and one more, so each direction has a
// count of its own.
void answerDouble(Conn& conn) {
  // The read ends only when the client stops sending, so the answer starts after the half close.
  // An empty request still gets 0 * 2 + 1 = 1 byte, which is the "b" that the held connections
  // below read back.
  const std::string request = conn.readAll();
  conn.sendAll(std::string(request.size() * 2 + 1, 'b'));
}

TEST(Metrics, RelaysCountConnectionsAndBytesBothWays) {
  Server backend(answerDouble);
  const int port = freePort();
  Metered metered(std::vector<Json>{tunnelJson(port, backend.port())});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();
  const std::string tunnel = tunnelLabel(port, backend.port());

  // The sizes add up to 1 + 1000 + 65536 + 300000 + 1048576 = 1415113 bytes, the figure the
  // client_to_backend counter must reach exactly.
  const std::vector<size_t> sizes = {1, 1000, 65536, 300000, 1 << 20};
  for (size_t size : sizes) {
    Conn client = Conn::dial("127.0.0.1", port);
    ASSERT_TRUE(client.sendAll(randomBytes(size, static_cast<uint32_t>(size))));
    // Without this half close the backend would go on reading and never answer, and the readAll
    // below would wait for it.
    client.shutdownSend();
    ASSERT_EQ(client.readAll().size(), size * 2 + 1);
  }
  // Open connections are active until they end.
  std::vector<Conn> held;
  // These three send nothing, so they add to the connection counters and one answer byte each, but
  // leave client_to_backend unchanged.
  for (int i = 0; i < 3; ++i) held.push_back(Conn::dial("127.0.0.1", port));
  EXPECT_TRUE(metered.reaches(series("connections_active", tunnel), 3)) << metered.page();
  for (Conn& conn : held) {
    conn.shutdownSend();
    EXPECT_EQ(conn.readAll(), "b");
  }
  held.clear();

  const double sent = std::accumulate(sizes.begin(), sizes.end(), 0.0);
  // A client can have read its last byte before the daemon has finished its own bookkeeping, so
  // the gauge and the byte counter are waited for first. The checks after them then share a single
  // page.
  EXPECT_TRUE(metered.reaches(series("connections_active", tunnel), 0)) << metered.page();
  // Five answers of size * 2 + 1 and three of one byte make 2 * 1415113 + 5 + 3 = 2830234.
  EXPECT_TRUE(metered.reaches(series("relay_bytes_total", tunnel, "direction=\"backend_to_client\""),
                              2 * sent + static_cast<double>(sizes.size() + 3)))
      << metered.page();
  const std::string page = metered.page();
  EXPECT_EQ(sampleValue(page, series("relay_bytes_total", tunnel, "direction=\"client_to_backend\"")), sent);
  EXPECT_EQ(sampleValue(page, series("connections_accepted_total", tunnel)), sizes.size() + 3);
  // sampleValue gives an optional, and an empty one does not equal 0. The zero checks therefore
  // also require the series to be on the page before anything has happened to count.
  EXPECT_EQ(sampleValue(page, series("accept_errors_total", tunnel)), 0);
  EXPECT_EQ(sampleValue(page, series("backend_dial_failures_total", tunnel, "reason=\"refused\"")), 0);
  EXPECT_EQ(sampleValue(page, series("tls_handshakes_total", tunnel, "side=\"listen\"")), 0);
}

// Accepts that fail for want of descriptors: each one is warned about once and counted once.
TEST(Metrics, FailedAcceptsAreCounted) {
  Server backend(echoBack);
  const int port = freePort();
  Metered metered(std::vector<Json>{tunnelJson(port, backend.port())});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();
  const int pid = metered.daemon.child().pid();
  rlimit original{};
  // A null new limit makes prlimit only read. The value is kept so that the daemon can be given
  // its descriptors back below.
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  const rlim_t none = limitLeaving(pid, 0);
  if (none == 0) GTEST_SKIP() << "no /proc";
  // Only the soft limit drops. The hard limit stays as it was, so raising the soft one again needs
  // no privilege.
  const rlimit full{none, original.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &full, nullptr), 0);

  // The kernel completes the TCP connection from the listen queue without the daemon's accept, so
  // this dial succeeds although the daemon has no descriptor for it.
  Conn waiting = Conn::dial("127.0.0.1", port);  // left in the backlog while accepts fail
  const std::string failed = "accept tcp 127.0.0.1:" + std::to_string(port) + ": accept: too many open files";
  ASSERT_TRUE(metered.daemon.waitForReports(failed, 2)) << metered.daemon.err();
  // The limit must be restored before the echo and the scrape, since the daemon needs descriptors
  // to accept the waiting client, dial its backend and serve the page.
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  ASSERT_TRUE(waiting.sendAll("x"));
  EXPECT_EQ(waiting.readExactly(1), "x");

  const std::string page = metered.page();
  // How often accept is retried depends on timing, so the counter is compared with the number of
  // warnings logged and not with a fixed figure.
  EXPECT_EQ(sampleValue(page, series("accept_errors_total", tunnelLabel(port, backend.port()))),
            count(metered.daemon.err(), failed))
      << page;
  // The failed attempts all concerned the same waiting client, which counts as accepted once, when
  // an accept finally succeeds.
  EXPECT_EQ(sampleValue(page, series("connections_accepted_total", tunnelLabel(port, backend.port()))), 1);
}

// Nothing listens on one backend; the other takes the connection and never answers the TLS handshake.
TEST(Metrics, BackendDialFailuresByReason) {
  const int refusedPort = freePort();
  // The handler takes in what the daemon sends and writes nothing back, holding the connection
  // open until the daemon gives up.
  Server silent([](Conn& conn) { conn.readAll(); });
  Json refused = tunnelJson(freePort(), refusedPort);
  Json timedOut = tunnelJson(freePort(), silent.port());
  // The TCP connection to the silent backend succeeds, so it is the unanswered TLS handshake that
  // has to run into the timeout. With verification skipped, no certificate question can be the
  // cause of the failure.
  timedOut["connect"].update({{"tls", true}, {"server-verify", "skip"}, {"timeout", 1}});
  Metered metered(std::vector<Json>{refused, timedOut});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();
  const std::string refusedTunnel = tunnelLabel(refused["listen"]["port"], refusedPort);
  const std::string silentTunnel = tunnelLabel(timedOut["listen"]["port"], silent.port());

  // The listener accepts before the backend is known to be unreachable, so the client's dial
  // succeeds and the failure shows only as the connection ending.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(Conn::dial("127.0.0.1", refused["listen"]["port"]).atEnd());
  EXPECT_TRUE(Conn::dial("127.0.0.1", timedOut["listen"]["port"]).atEnd());

  EXPECT_TRUE(metered.reaches(series("connections_active", silentTunnel), 0)) << metered.page();
  EXPECT_TRUE(metered.reaches(series("connections_active", refusedTunnel), 0)) << metered.page();
  const std::string page = metered.page();
  // All four lookups read the one page captured here. Each tunnel is checked for the other's
  // reason as well, so a failure filed under the wrong label is noticed.
  auto failures = [&page](const std::string& tunnel, const std::string& reason) {
    return sampleValue(page, series("backend_dial_failures_total", tunnel, "reason=\"" + reason + "\""));
  };
  EXPECT_EQ(failures(refusedTunnel, "refused"), 2) << page;
  EXPECT_EQ(failures(refusedTunnel, "timeout"), 0) << page;
  EXPECT_EQ(failures(silentTunnel, "timeout"), 1) << page;
  EXPECT_EQ(failures(silentTunnel, "refused"), 0) << page;
  // A connection counts as accepted even when its backend dial fails.
  EXPECT_EQ(sampleValue(page, series("connections_accepted_total", refusedTunnel)), 2);
  EXPECT_EQ(sampleValue(page, series("relay_bytes_total", refusedTunnel, "direction=\"client_to_backend\"")), 0);
}

// Client certificates: a root that issues the trusted one, and two self-signed ones.
struct ClientPki {
  TempDir dir;
  CertFiles root, client, self, stranger;
  ClientPki() {
    CertMaker make(dir);
    // CertificateExpiryOfBothSides relies on these 20 days, so change both together.
    root = make.selfSigned("root", {.commonName = "Metrics Root", .ca = true, .days = 20});
    client = make.issue("client", {.commonName = "client", .extendedKeyUsages = {"clientAuth"}}, root);
    self = make.selfSigned("self", {.commonName = "self", .extendedKeyUsages = {"clientAuth"}});
    stranger = make.selfSigned("stranger", {.commonName = "stranger", .extendedKeyUsages = {"clientAuth"}});
  }
};

const ClientPki& pki() {
  // Made on the first call and shared by the later ones in the same process. The directory with
  // the files stays until the program ends.
  static const ClientPki made;
  return made;
}

Json tlsTunnel(int port, int backendPort, const Json& listenExtra) {
  Json tunnel = tunnelJson(port, backendPort);
  tunnel["listen"]["certs"] = Json::array({certJson(localhostCert().cert, localhostCert().key)});
  // The extra settings are merged last, so a key given there replaces the one set above, "certs"
  // included.
  tunnel["listen"].update(listenExtra);
  return tunnel;
}

RunResult sClient(int port, std::vector<std::string> args) {
  // The empty standard input ends at once, and -ign_eof keeps s_client from leaving on that. It
  // stays to print what the backend sends until the connection closes, with the 15 s timeout as
  // the bound.
  std::vector<std::string> all{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram({.args = all, .program = peerProgram("openssl"), .stdinText = "", .timeout = 15s});
}

std::vector<std::string> presenting(const CertFiles& cert) { return {"-cert", cert.cert, "-key", cert.key}; }

// One refused client: `listen` is merged into the tunnel's listen side, `client` is appended to
// the s_client arguments, and `reason` is the label value the failure must be counted under.
struct FailureCase {
  Json listen;
  std::vector<std::string> client;
  std::string reason;
};

TEST(Metrics, ListenerHandshakesAndTheirFailureReasons) {
  const ClientPki& p = pki();
  Server backend([](Conn& conn) { conn.sendAll("hello\n"); });
  // In turn: a TLS 1.2 client where 1.3 is the minimum, a self-signed certificate that does not
  // chain to the trusted root, and a certificate other than the one pinned. The last tunnel only
  // requests a certificate, yet a wrong one is still refused.
  const std::vector<FailureCase> cases = {
      {{{"custom", "minVersion: tls1.3"}}, {"-tls1_2"}, "version"},
      {{{"client-auth", "required"}, {"ca", {p.root.cert}}}, presenting(p.stranger), "bad_certificate"},
      {{{"client-auth", "request"}, {"client-verify", "cert"}, {"ca", {p.self.cert}}}, presenting(p.stranger), "pin"},
  };
  std::vector<Json> tunnels;
  // Each case has a tunnel of its own at the same index, so its counters start at zero and are not
  // mixed with those of the others.
  for (const FailureCase& c : cases) tunnels.push_back(tlsTunnel(freePort(), backend.port(), c.listen));
  Metered metered(tunnels);
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();

  for (size_t i = 0; i < cases.size(); ++i) {
    const int port = tunnels[i]["listen"]["port"];
    const RunResult refused = sClient(port, cases[i].client);
    // The backend speaks first, so a missing greeting shows that no relay was set up. In TLS 1.3 a
    // client can finish its side of the handshake before the server rejects its certificate, so a
    // completed handshake in its output would prove nothing.
    EXPECT_EQ(refused.out.find("hello"), std::string::npos) << cases[i].reason << "\n" << refused.out;
    const std::string tunnel = tunnelLabel(port, backend.port());
    EXPECT_TRUE(metered.reaches(series("connections_active", tunnel), 0)) << metered.page();
    const std::string page = metered.page();
    const std::string failures =
        series("tls_handshake_failures_total", tunnel, "side=\"listen\",reason=\"" + cases[i].reason + "\"");
    EXPECT_EQ(sampleValue(page, failures), 1) << page;
    EXPECT_EQ(sampleValue(page, series("tls_handshakes_total", tunnel, "side=\"listen\"")), 0) << page;
  }
  // The good client of the pinned tunnel: one handshake, in the histogram.
  const int pinned = tunnels[2]["listen"]["port"];
  const std::string tunnel = tunnelLabel(pinned, backend.port());
  EXPECT_NE(sClient(pinned, presenting(p.self)).out.find("hello"), std::string::npos);
  EXPECT_TRUE(metered.reaches(series("tls_handshakes_total", tunnel, "side=\"listen\""), 1)) << metered.page();
  const std::string page = metered.page();
  EXPECT_EQ(sampleValue(page, series("tls_handshake_duration_seconds_count", tunnel)), 1) << page;
  // The +Inf bucket holds all observations, so it must equal the count. Both are 1 after two
  // attempts, as the refused handshake is not timed.
  EXPECT_EQ(sampleValue(page, series("tls_handshake_duration_seconds_bucket", tunnel, "le=\"+Inf\"")), 1) << page;
  EXPECT_EQ(sampleValue(page, series("tls_handshake_failures_total", tunnel, "side=\"listen\",reason=\"pin\"")), 1);
}

TEST(Metrics, ResumedSessionsAreCounted) {
  Server backend([](Conn& conn) { conn.sendAll("hello\n"); });
  const int port = freePort();
  Metered metered(std::vector<Json>{tlsTunnel(port, backend.port(), Json::object())});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();
  const std::string tunnel = tunnelLabel(port, backend.port());
  TempDir dir;
  const std::string session = dir.file("session.pem");

  // The first run saves its session and the second offers it. In TLS 1.2 the session is complete
  // when the handshake ends, whereas TLS 1.3 sends its tickets afterwards.
  EXPECT_NE(sClient(port, {"-tls1_2", "-sess_out", session}).out.find("New, "), std::string::npos);
  EXPECT_NE(sClient(port, {"-tls1_2", "-sess_in", session}).out.find("Reused, "), std::string::npos);
  // A resumed handshake counts in the total too: two handshakes, of which one resumed.
  EXPECT_TRUE(metered.reaches(series("tls_handshakes_total", tunnel, "side=\"listen\""), 2)) << metered.page();
  EXPECT_EQ(sampleValue(metered.page(), series("tls_resumed_total", tunnel)), 1);
}

// The expiry of a certificate file as a Unix time, read by OpenSSL here.
int64_t notAfter(const std::string& file) {
  const std::unique_ptr<FILE, int (*)(FILE*)> in(fopen(file.c_str(), "r"), fclose);
  const std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  std::tm parts{};
  // The time returned by X509_get0_notAfter still belongs to the certificate, so it is converted
  // while `cert` is alive and is not freed.
  ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &parts);
  // Certificate times are in UTC. mktime would read the fields as local time and be off by the
  // zone's offset.
  return timegm(&parts);
}

TEST(Metrics, CertificateExpiryOfBothSides) {
  const ClientPki& p = pki();
  int backendPort = 0;
  const auto backend =
      startOpensslServer(backendPort, {"-cert", localhostCert().cert, "-key", localhostCert().key, "-www"});
  const int port = freePort();
  Json tunnel = tlsTunnel(port, backendPort, {{"client-auth", "request"}, {"ca", {p.root.cert}}});
  // The localhost certificate is used on both sides, so only the side label tells its two series
  // apart. The "ca" file is expected on the page even though verification is skipped.
  tunnel["connect"].update({{"tls", true},
                            {"server-verify", "skip"},
                            {"ca", {localhostCert().cert}},
                            {"certs", {certJson(p.client.cert, p.client.key)}}});
  Metered metered(std::vector<Json>{tunnel});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();
  const std::string name = tunnelLabel(port, backendPort);
  // The page is taken before any client connects, so the expiries must come from the loaded files
  // and not from a handshake.
  const std::string page = metered.page();
  auto expiry = [&](const std::string& side, const std::string& file, const std::string& subject) {
    return sampleValue(page, series("certificate_not_after_seconds", name,
                                    "side=\"" + side + "\",file=\"" + file + "\",subject=\"" + subject + "\""));
  };
  EXPECT_EQ(expiry("listen", localhostCert().cert, "CN=localhost"), notAfter(localhostCert().cert)) << page;
  EXPECT_EQ(expiry("listen", p.root.cert, "CN=Metrics Root"), notAfter(p.root.cert)) << page;
  EXPECT_EQ(expiry("connect", localhostCert().cert, "CN=localhost"), notAfter(localhostCert().cert)) << page;
  EXPECT_EQ(expiry("connect", p.client.cert, "CN=client"), notAfter(p.client.cert)) << page;
  // The root is made to expire in 20 days: about that far from now.
  EXPECT_NEAR(static_cast<double>(notAfter(p.root.cert) - time(nullptr)), 20 * 86400.0, 3600.0);

  // A backend handshake counts on the connect side.
  Conn client = Conn::dial("127.0.0.1", port);
  EXPECT_TRUE(metered.reaches(series("tls_handshakes_total", name, "side=\"connect\""), 1)) << metered.daemon.err();
}

}  // namespace
}  // namespace ferrygate::test
