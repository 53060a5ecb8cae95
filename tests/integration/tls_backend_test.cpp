// SPDX-License-Identifier: BSD-2-Clause
// TLS backend connections through the built binary: a foreground daemon dialling openssl s_server and
// gnutls-serv over loopback with verification, pins, client certificates, ALPN and version limits.
#include <gtest/gtest.h>

#include <regex>

#include "support/backend_pki.h"
#include "support/case_name.h"
#include "support/daemon.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/tls_peers.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// Shared by every test here and by tlsConnect(), and set only between a suite's SetUpTestSuite and
// TearDownTestSuite. The case table below is built before main(), while this is still null, so its
// entries hold certificate names and leave the lookup to the running test.
BackendPki* pki = nullptr;

// GoogleTest runs the two static hooks once per suite, not per test. The TEST_F tests and the
// parameterised suite derived from this class therefore each make a PKI of their own, which their
// tests share.
class TlsBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki = new BackendPki(); }
  static void TearDownTestSuite() { delete pki; }
};

// The connect side of one tunnel to 127.0.0.1:port over TLS; `cas` name certificates of the PKI.
Json tlsConnect(int port, const std::vector<std::string>& cas, const Json& extra = Json::object()) {
  Json connect = endpointJson(port);
  // "ca" starts as an empty list, so a tunnel without CA names still carries the member.
  connect.update({{"timeout", 5}, {"tls", true}, {"ca", Json::array()}});
  for (const std::string& name : cas) connect["ca"].push_back((*pki)[name].cert);
  // A `{}` in the case table yields a null Json, not an empty object, and update() throws on null.
  // Merging comes last so that `extra` can replace the defaults: the timeout test turns 5 into 2
  // this way.
  if (!extra.is_null()) connect.update(extra);
  return connect;
}

// A tunnel from 127.0.0.1:listenPort, with the members of `listen` added, to `connect`.
Json tunnelTo(int listenPort, Json connect, const Json& listen = Json::object()) {
  Json side = endpointJson(listenPort);
  side.update(listen);
  return tunnelJson(std::move(side), std::move(connect));
}

// Builds the daemon's whole report with both ports in it, so a test matches only the failure of
// its own tunnel and gives just the reason that follows the dialled address.
std::string dialWarning(int listenPort, int connectPort, const std::string& reason) {
  return warning("Failed to dial to backend server: ", tunnelLabel(listenPort, connectPort),
                 "dial tls 127.0.0.1:" + std::to_string(connectPort) + ": " + reason);
}

// One line through the tunnel to an s_server that answers it reversed; empty when the tunnel hung up.
std::string lineThrough(int listenPort) {
  Conn conn = Conn::dial("127.0.0.1", listenPort);
  // The marker differs from the empty string, so a client that never got through cannot pass for
  // one that the tunnel hung up on.
  if (!conn.valid() || !conn.sendAll("ping\n")) return "<no connection>";
  return conn.readExactly(5);
}

// One row of the verification table. `leaf` and `chain` pick what the backend serves, `cas` names
// the certificates listed under "ca", `extra` is laid over the connect side, and `reason` is the
// end of the expected dial warning.
struct Case {
  std::string name;
  std::string leaf;
  std::string chain;
  std::vector<std::string> cas;
  Json extra;
  std::string reason;  // empty: the line comes back
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// a failure then shows the row's name instead of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each row runs with rootA as the daemon's default trust file. An empty CA list therefore still
// verifies, while listing rootB alone fails, which shows that listed CAs replace the defaults.
// With "cert", a listed leaf or intermediate is accepted, but rootA together with rootB is not:
// the listed root that anchors the chain does not count as a pin. "Skip" with a capital is
// verified like any ordinary connection.
const std::vector<Case> kVerificationCases = {
    {"trusted chain and name", "leaf", "chainA.pem", {"rootA"}, {{"server-name", "a.test"}}, ""},
    {"address backend checked against IP SANs", "leaf", "chainA.pem", {"rootA"}, {}, ""},
    {"address not among the SANs",
     "noIp",
     "chainA.pem",
     {"rootA"},
     {},
     "certificate verify failed: IP address mismatch"},
    {"wrong server name",
     "leaf",
     "chainA.pem",
     {"rootA"},
     {{"server-name", "b.test"}},
     "certificate verify failed: hostname mismatch"},
    {"name only in the subject",
     "cnOnly",
     "chainA.pem",
     {"rootA"},
     {{"server-name", "a.test"}},
     "certificate verify failed: hostname mismatch"},
    {"unknown CA",
     "leaf",
     "chainA.pem",
     {"rootB"},
     {},
     "certificate verify failed: unable to get local issuer certificate"},
    {"expired", "expired", "chainA.pem", {"rootA"}, {}, "certificate verify failed: certificate has expired"},
    {"skip", "expired", "chainA.pem", {"rootB"}, {{"server-verify", "skip"}, {"server-name", "b.test"}}, ""},
    {"Skip does not skip",
     "leaf",
     "chainA.pem",
     {"rootB"},
     {{"server-verify", "Skip"}},
     "certificate verify failed: unable to get local issuer certificate"},
    {"intermediate as trust anchor", "leaf", "chainA.pem", {"interA"}, {}, ""},
    {"system roots without CA files", "leaf", "chainA.pem", {}, {}, ""},
    {"pinned leaf", "leaf", "chainA.pem", {"rootA", "leaf"}, {{"server-verify", "cert"}}, ""},
    {"pinned intermediate", "leaf", "chainA.pem", {"rootA", "interA"}, {{"server-verify", "cert"}}, ""},
    {"unrelated pin",
     "leaf",
     "chainA.pem",
     {"rootA", "rootB"},
     {{"server-verify", "cert"}},
     "Failed to verify server certificate"},
    {"appended certificate never matches",
     "leaf",
     "appended.pem",
     {"rootA", "rootB"},
     {{"server-verify", "cert"}},
     "Failed to verify server certificate"},
    {"pins without CA files",
     "leaf",
     "chainA.pem",
     {},
     {{"server-verify", "cert"}},
     "Failed to verify server certificate"},
};

// TlsBackendTest is already a GoogleTest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class BackendVerification : public TlsBackendTest, public ::testing::WithParamInterface<Case> {};

TEST_P(BackendVerification, VerifiesTheBackendOrRefusesIt) {
  const Case& c = GetParam();
  int backendPort = 0;
  const auto server = startOpensslServer(backendPort, pki->sServer(c.leaf, c.chain));
  const int listenPort = freePort();  // chosen last, so the daemon binds it soon after
  const Json config = configJson({tunnelTo(listenPort, tlsConnect(backendPort, c.cas, c.extra))});
  // SSL_CERT_FILE is OpenSSL's override for the default trust file. It makes the rows without CA
  // files depend on the test's own root and not on the machine's.
  Daemon daemon(config, {"--mono"}, {{"SSL_CERT_FILE", (*pki)["rootA"].cert}});
  ASSERT_TRUE(daemon.started()) << daemon.err();
  if (c.reason.empty()) {
    EXPECT_EQ(lineThrough(listenPort), "gnip\n");
  } else {
    EXPECT_EQ(lineThrough(listenPort), "");
    const std::string expected = dialWarning(listenPort, backendPort, c.reason);
    // The client can see its connection end before the report has come through, so this waits for
    // the text instead of searching the output once.
    EXPECT_TRUE(daemon.waitForReports(expected, 1)) << expected << "\n" << daemon.err();
  }
}

// GoogleTest allows only letters, digits and underscores in parameter names, and these case names
// contain spaces, so they need the name generator.
INSTANTIATE_TEST_SUITE_P(TlsBackend, BackendVerification, ::testing::ValuesIn(kVerificationCases), ByCaseName());

TEST_F(TlsBackendTest, SendsTheServerNameAndTheClientCertificateTheServerAsksFor) {
  std::vector<std::string> requiring = pki->gnutlsServ("leaf");
  // The CA file given here also determines which issuers the server names when it asks for a
  // certificate, and the client's choice between its two certificates rests on that.
  requiring.insert(requiring.end(),
                   {"--require-client-cert", "--verify-client-cert", "--x509cafile", (*pki)["rootB"].cert});
  const int named = freePort(), address = freePort(), asking = freePort();
  auto namedServer = startGnutlsServer(named, pki->gnutlsServ("leaf"));
  auto addressServer = startGnutlsServer(address, pki->gnutlsServ("leaf"));
  auto askingServer = startGnutlsServer(asking, requiring);
  Json clientCerts = Json::array();
  for (const char* name : {"clientA", "clientB"}) {
    clientCerts.push_back({{"cert", (*pki)[name].cert}, {"key", (*pki)[name].key}});
  }
  const int in1 = freePort(), in2 = freePort(), in3 = freePort();
  Json config = configJson({tunnelTo(in1, tlsConnect(named, {"rootA"}, {{"server-name", "a.test"}})),
                            tunnelTo(in2, tlsConnect(address, {"rootA"})),
                            tunnelTo(in3, tlsConnect(asking, {"rootA"}, {{"certs", clientCerts}}))});
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  for (int port : {in1, in2, in3}) EXPECT_EQ(roundTrip(port, "echo me\n"), "echo me\n") << daemon.err();

  // The servers are stopped before their output is read. Two of the checks below look for text
  // that must be absent, which means little while more output may still come.
  namedServer->stop();
  addressServer->stop();
  askingServer->stop();
  EXPECT_NE(namedServer->out().find("Given server name[1]: a.test"), std::string::npos) << namedServer->out();
  EXPECT_EQ(addressServer->out().find("Given server name"), std::string::npos) << addressServer->out();
  // clientA comes first in the list, but the server names only rootB, clientB's issuer.
  EXPECT_NE(askingServer->out().find("CN=clientB"), std::string::npos) << askingServer->out();
  EXPECT_EQ(askingServer->out().find("CN=clientA"), std::string::npos) << askingServer->out();
}

TEST_F(TlsBackendTest, OffersALPNInOrderAndKeepsToTheVersionLimits) {
  int alpn = 0, tls13 = 0, badAlpn = 0;
  std::vector<std::string> alpnArgs = pki->sServer("leaf");
  // The server's own list puts http/1.1 first, the reverse of the tunnel's. Finding h2 before
  // http/1.1 in its output therefore shows the order that the client offered.
  alpnArgs.insert(alpnArgs.end(), {"-alpn", "http/1.1,h2"});
  std::vector<std::string> tls13Args = pki->sServer("leaf");
  tls13Args.push_back("-tls1_3");
  auto alpnServer = startOpensslServer(alpn, alpnArgs);
  auto tls13Server = startOpensslServer(tls13, tls13Args);
  auto badAlpnServer = startOpensslServer(badAlpn, pki->sServer("leaf"));
  const int in1 = freePort(), in2 = freePort(), in3 = freePort();
  Json config = configJson({tunnelTo(in1, tlsConnect(alpn, {"rootA"}, {{"custom", "nextProtos: h2, http/1.1"}})),
                            tunnelTo(in2, tlsConnect(tls13, {"rootA"}, {{"custom", "maxVersion: tls1.2"}})),
                            tunnelTo(in3, tlsConnect(badAlpn, {"rootA"}, {{"custom", "nextProtos: h2,,http/1.1"}}))});
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();

  EXPECT_EQ(lineThrough(in1), "gnip\n");
  ASSERT_TRUE(alpnServer->waitForStdout("close notify")) << alpnServer->out();  // the client's end, passed on
  alpnServer->stop();
  EXPECT_NE(alpnServer->out().find("          h2\n          http/1.1\n"), std::string::npos) << alpnServer->out();

  EXPECT_EQ(lineThrough(in2), "");
  EXPECT_TRUE(daemon.waitForReports(dialWarning(in2, tls13, "tlsv1 alert protocol version"), 1)) << daemon.err();

  // The list cannot be sent: the dial fails after the TCP connection, before any hello.
  EXPECT_EQ(lineThrough(in3), "");
  EXPECT_TRUE(daemon.waitForReports(dialWarning(in3, badAlpn, "tls: invalid NextProtos value"), 1)) << daemon.err();
  // Stopped first, so that the missing ClientHello is judged on the complete output.
  badAlpnServer->stop();
  EXPECT_EQ(badAlpnServer->out().find("ClientHello"), std::string::npos) << badAlpnServer->out();
}

// Without curve preferences the dialler offers only the four named curves: a backend that speaks nothing
// but a finite-field group is not reached.
TEST_F(TlsBackendTest, OffersNoFiniteFieldGroupByDefault) {
  int backend = 0;
  std::vector<std::string> args = pki->sServer("leaf");
  args.insert(args.end(), {"-groups", "ffdhe2048"});
  auto server = startOpensslServer(backend, args);
  const int in = freePort();
  Daemon daemon(configJson({tunnelTo(in, tlsConnect(backend, {"rootA"}))}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  EXPECT_EQ(lineThrough(in), "");
  // "sslv3" is part of OpenSSL's wording for the handshake_failure alert and does not mean that
  // SSL 3 was spoken.
  EXPECT_TRUE(daemon.waitForReports(dialWarning(in, backend, "sslv3 alert handshake failure"), 1)) << daemon.err();
}

TEST_F(TlsBackendTest, AHandshakeThatNeverAnswersFailsAtTheTimeout) {
  // Accepts the TCP connection and reads, but never writes, so the dial gets past connecting and
  // stalls in the TLS handshake.
  Server silent([](Conn& conn) { conn.readAll(); });
  const int in = freePort();
  Json config = configJson({tunnelTo(in, tlsConnect(silent.port(), {"rootA"}, {{"timeout", 2}}))});
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  Conn client = Conn::dial("127.0.0.1", in);
  EXPECT_TRUE(client.atEnd());
  EXPECT_TRUE(daemon.waitForReports(dialWarning(in, silent.port(), "i/o timeout"), 1)) << daemon.err();
  // One accepted connection shows that the time ran out after the TCP connect, and that the dial
  // was not tried again.
  EXPECT_EQ(silent.accepted(), 1);
}

TEST_F(TlsBackendTest, InvalidConnectSettingsEndTheStartBeforeAnyListener) {
  // Because this port is taken, an attempt to listen would report "Failed to start tunnel". The
  // absence of that text at the end proves that the settings were checked first.
  Server occupant([](Conn&) {});  // the listener would fail on this port
  const Json connect = tlsConnect(freePort(), {"rootA"}, {{"custom", "bogus: 1"}});
  Json config = configJson({tunnelTo(occupant.port(), connect)});
  Daemon daemon(config);
  ASSERT_EQ(daemon.child().wait(10s), 2) << daemon.err();
  const std::string& err = daemon.child().err();
  const std::string expected = "ABORTED: Tunnel " +
                               tunnelLabel(occupant.port(), config["tunnels"][0]["connect"]["port"]) +
                               " connect settings is invalid.\n         Error: Unknown custom setting: \"bogus\".\n";
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  EXPECT_EQ(err.find("Failed to start tunnel"), std::string::npos) << err;
}

// A configuration that already carries the file contents, handed to the daemon mode directly: a client
// certificate that does not load and a CA text without certificates warn again for every client.
TEST_F(TlsBackendTest, BuildingWarningsRepeatForEveryClient) {
  int backend = 0;
  const int in = freePort();
  auto server = startOpensslServer(backend, pki->sServer("leaf"));
  Json connect = tlsConnect(backend, {});
  connect["ca"] = {"trusted.crt", "empty.crt"};
  connect["ca_pem"] = {{{"cert", "trusted.crt"}, {"cert_pem", (*pki)["rootA"].certPem()}},
                       {{"cert", "empty.crt"}, {"cert_pem", "no certificate"}}};
  // clientA's certificate is paired with clientB's key, so loading the pair fails. The server does
  // not ask for a client certificate, and both clients still get their line.
  connect["certs"] = {{{"cert", "mismatch.crt"},
                       {"key", "mismatch.key"},
                       {"cert_pem", (*pki)["clientA"].certPem()},
                       {"key_pem", (*pki)["clientB"].keyPem()}}};
  Json config = configJson({tunnelTo(in, connect)});
  Daemon daemon(config, {"--mono"}, {}, {"--daemon"});
  ASSERT_TRUE(daemon.started()) << daemon.err();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(lineThrough(in), "gnip\n");
  const std::string certWarning =
      "WARNING: Failed to load client certificate and private key: " + tunnelLabel(in, backend) +
      " - 0.\n         Error: ";
  EXPECT_TRUE(daemon.waitForReports(certWarning, 2)) << daemon.err();
  // Exactly two for two clients: the start adds no warning of its own. The text has to match the
  // daemon's output letter for letter, spelling included.
  EXPECT_EQ(count(daemon.err(), "WARNING: Falied to load CA certificate file: empty.crt.\n"), 2u) << daemon.err();
}

// Client -> plain in, TLS out -> TLS in, TLS out -> TLS in, plain out -> echo: the middle tunnel has TLS on both
// sides, and every end of a direction travels through as a half-close.
TEST_F(TlsBackendTest, TlsInTlsOutRelaysALargeTransferIntact) {
  Server echo(echoBack);
  const int front = freePort(), middle = freePort(), back = freePort();
  // The outermost braces make this a list holding one object; with one pair fewer it would become
  // the object itself.
  const Json certs = {{{"cert", pki->file("served-leaf.pem")}, {"key", (*pki)["leaf"].key}}};
  const Json tlsListen = {{"certs", certs}};
  Json plainOut = endpointJson(echo.port());
  plainOut["timeout"] = 5;
  Json config =
      configJson({tunnelTo(front, tlsConnect(middle, {"rootA"}, {{"server-name", "a.test"}})),
                  tunnelTo(middle, tlsConnect(back, {"interA"}), tlsListen), tunnelTo(back, plainOut, tlsListen)});
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const std::string data = randomBytes(16 << 20, 5);
  const std::string answer = roundTrip(front, data);
  EXPECT_EQ(answer.size(), data.size()) << daemon.err();
  // Comparing checksums keeps a mismatch from printing two 16 MiB strings, and the size check
  // before it tells a cut-off transfer from altered bytes.
  EXPECT_EQ(checksum(answer), checksum(data));
  EXPECT_EQ(echo.accepted(), 1);
}

TEST_F(TlsBackendTest, AClientWhoseHandshakeFailsLeavesTheBackendAClosureAlert) {
  int backend = 0;
  auto server = startOpensslServer(backend, pki->sServer("leaf"));
  const int front = freePort();
  const Json certs = {{{"cert", pki->file("served-leaf.pem")}, {"key", (*pki)["leaf"].key}}};
  const Json requiring = {{"certs", certs}, {"client-auth", "required"}, {"ca", {(*pki)["rootA"].cert}}};
  const Json config = configJson({tunnelTo(front, tlsConnect(backend, {"rootA"}), requiring)});
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  {
    Conn garbage = Conn::dial("127.0.0.1", front);
    // Plain HTTP is not a TLS record, so the listener's handshake fails before the question of a
    // client certificate arises.
    ASSERT_TRUE(garbage.sendAll("GET / HTTP/1.0\r\n\r\n"));
    garbage.readAll();
  }
  // The backend's handshake was complete: its connection ends with the closure alert, not a bare close.
  server->waitForStdout("description=close notify(0)");
  // "Received Record" ties the alert to what the backend was sent, not to one that it sent itself.
  // The middle part accepts only indented lines, which keeps the match from running on into a
  // later record.
  const std::regex alert(
      "Received Record\nHeader:\n(  .*\n)+    Level=warning\\(1\\), description=close notify\\(0\\)");
  EXPECT_TRUE(std::regex_search(server->out(), alert)) << server->out();
}

}  // namespace
}  // namespace ferrygate::test
