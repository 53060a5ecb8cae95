// SPDX-License-Identifier: BSD-2-Clause
// Access rules through the built binary: "allow" on a TLS listener, judged with openssl s_client and
// gnutls-cli presenting certificates made at test time, and the sessions it lets resume; "server-allow" on
// the certificate of an openssl s_server or gnutls-serv backend; and the start-time errors of the admission
// keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "support/backend_pki.h"
#include "support/case_name.h"
#include "support/certs.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/process.h"
#include "support/reload_peer.h"
#include "support/tls_peers.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// The backend sends this line as soon as a connection reaches it, so finding it in a client's
// output proves that the listener let the client through. A finished handshake would prove less:
// under TLS 1.3 the client completes its side before the server has judged the client's
// certificate.
const std::string kBanner = "hello-from-backend";

// A root, the listener's certificate, and one client certificate per kind of name a rule can ask for.
struct Pki {
  // CertMaker writes for this directory, and the daemon and the client programs are given file
  // paths later on, so the directory has to last as long as the PKI.
  TempDir dir;
  CertFiles root, server;
  // Keyed by the kind that RuleCase::client and sClient() name. The lookups use at(), so a
  // misspelt kind throws instead of quietly presenting no certificate.
  std::map<std::string, CertFiles> clients;

  Pki() {
    CertMaker make(dir);
    root = make.selfSigned("root", {.commonName = "Rules Root", .ca = true});
    // Server and client certificates come from the same root, each with the key usage of its role.
    // Every client certificate therefore passes verification against the listener's "ca", and what
    // is left to decide between them is the "allow" rules.
    server = make.issue(
        "server", {.commonName = "localhost", .dnsNames = {"localhost"}, .extendedKeyUsages = {"serverAuth"}}, root);
    const std::vector<std::string> client{"clientAuth"};
    // The common names differ from kind to kind, so a rule on one field cannot match another kind
    // by its common name. The exception is "two cns", which repeats alice on purpose.
    clients["cn"] = make.issue("cn", {.commonName = "alice", .extendedKeyUsages = client}, root);
    clients["ou"] =
        make.issue("ou", {.commonName = "bob", .extendedKeyUsages = client, .organizationalUnit = "payments"}, root);
    clients["dns"] =
        make.issue("dns", {.commonName = "carol", .dnsNames = {"web.example.org"}, .extendedKeyUsages = client}, root);
    clients["uri"] = make.issue(
        "uri", {.commonName = "dave", .extendedKeyUsages = client, .uris = {"spiffe://example.org/web"}}, root);
    clients["email"] =
        make.issue("email", {.commonName = "erin", .extendedKeyUsages = client, .emails = {"erin@example.org"}}, root);
    // Capitals on the certificate's side; the case "DNS rule in any case" has them on the rule's
    // side. Together they show that DNS names are compared without regard to case in both
    // directions.
    clients["dns in capitals"] = make.issue(
        "dns-caps", {.commonName = "fred", .dnsNames = {"API.Example.Org"}, .extendedKeyUsages = client}, root);
    // The subject holds alice and then mallory. A rule for either one alone must fail, so a
    // listener that looked only at the first or only at the last common name would be caught.
    clients["two cns"] = make.issue(
        "two-cns", {.commonName = "alice", .extendedKeyUsages = client, .moreCommonNames = {"mallory"}}, root);
  }
};

const Pki& pki() {
  // Made on first use and then shared by all tests of the process, as creating keys and
  // certificates for every case would be slow. It is const, so no test can alter what another one
  // relies on.
  static const Pki made;
  return made;
}

// Writes without reading first, so a client needs to send nothing to learn whether it was
// admitted.
void greet(Conn& conn) { conn.sendAll(kBanner + "\n"); }

// A TLS listener on `port` that demands and verifies a client certificate of the PKI and judges it by
// `allow`, in front of `backendPort`.
Json ruledTunnel(int port, int backendPort, const std::vector<std::string>& allow) {
  Json tunnel = tunnelJson(port, backendPort);
  Json& listen = tunnel["listen"];
  listen["certs"] = Json::array({certJson(pki().server.cert, pki().server.key)});
  // "allow" is accepted only together with "required"; AdmissionKeyErrors below covers what the
  // other modes answer.
  listen["client-auth"] = "required";
  listen["ca"] = Json::array({pki().root.cert});
  listen["allow"] = allow;
  return tunnel;
}

// A ruled listener in front of a greeting backend.
class RuledListener {
 public:
  explicit RuledListener(const std::vector<std::string>& allow)
      : backend_(greet), port_(freePort()), daemon_(configJson({ruledTunnel(port_, backend_.port(), allow)})) {}
  Daemon& daemon() { return daemon_; }
  int port() const { return port_; }

 private:
  // The order of these members matters: the daemon's configuration is built from the backend's
  // port and the listening port, so both must be initialised before it. Destruction runs the other
  // way, and the daemon is gone before the backend it connects to.
  Server backend_;
  int port_;
  Daemon daemon_;
};

// The client certificate arguments of each client program, for a certificate of the PKI by kind ("" none).
std::vector<std::string> sClientPresenting(const std::string& kind) {
  // An empty kind adds no arguments, so the client has no certificate to present.
  if (kind.empty()) return {};
  const CertFiles& cert = pki().clients.at(kind);
  return {"-cert", cert.cert, "-key", cert.key};
}

std::vector<std::string> gnutlsPresenting(const std::string& kind) {
  if (kind.empty()) return {};
  const CertFiles& cert = pki().clients.at(kind);
  return {"--x509certfile", cert.cert, "--x509keyfile", cert.key};
}

RunResult sClient(int port, const std::string& version, const std::string& kind,
                  const std::vector<std::string>& extra = {}) {
  // With -ign_eof s_client keeps reading after its own input has ended. Without it, it could close
  // the connection before the banner, or a TLS 1.3 session ticket, has arrived. The run then lasts
  // until the server closes, bounded by the timeout.
  std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof", version};
  const std::vector<std::string> presenting = sClientPresenting(kind);
  args.insert(args.end(), presenting.begin(), presenting.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return runProgram({.args = args, .program = peerProgram("openssl"), .stdinText = "", .timeout = 15s});
}

RunResult gnutlsCli(int port, const std::string& kind) {
  // The listener's certificate is signed by the test root and made out to localhost, while the
  // client dials 127.0.0.1. --insecure lets gnutls-cli go on regardless, as only the listener's
  // judgement of the client is under test.
  std::vector<std::string> args{"-p", std::to_string(port), "127.0.0.1", "--insecure"};
  const std::vector<std::string> presenting = gnutlsPresenting(kind);
  args.insert(args.end(), presenting.begin(), presenting.end());
  return runProgram({.args = args, .program = peerProgram("gnutls-cli"), .stdinText = "", .timeout = 15s});
}

bool served(const RunResult& result) { return result.out.find(kBanner) != std::string::npos; }

std::string shown(const RunResult& result) { return "stdout:\n" + result.out + "\nstderr:\n" + result.err; }

struct RuleCase {
  std::string name;
  std::vector<std::string> allow;
  std::string client;  // the kind of certificate presented; empty: none
  bool served;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RuleCase. Failures then show the case's name instead of the raw bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class AllowRules : public ::testing::TestWithParam<RuleCase> {};

// Starts one daemon per case and puts the same certificate to it three times: s_client with TLS
// 1.2, s_client with TLS 1.3, and gnutls-cli with whatever version it negotiates. All three must
// get the same verdict.
TEST_P(AllowRules, AdmitOnlyMatchingCertificates) {
  const RuleCase& c = GetParam();
  RuledListener listener(c.allow);
  ASSERT_TRUE(listener.daemon().started()) << listener.daemon().err();
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    const RunResult result = sClient(listener.port(), version, c.client);
    EXPECT_EQ(served(result), c.served) << version << "\n" << shown(result);
    // A refused certificate ends the handshake with a bad_certificate alert, as every certificate failure.
    if (!c.served && !c.client.empty()) {
      // 42 is the TLS number of bad_certificate, as s_client prints it on stderr. gnutls-cli words
      // its alerts differently, so it is judged by the banner alone.
      EXPECT_NE(result.err.find("SSL alert number 42"), std::string::npos) << version << "\n" << shown(result);
    }
  }
  const RunResult gnutls = gnutlsCli(listener.port(), c.client);
  EXPECT_EQ(served(gnutls), c.served) << shown(gnutls);
}

// Rules are alternatives: dave's certificate fails "cn:zed" and "ou:payments" but is admitted by
// the third rule, his SPIFFE ID. Each rule reads only its own kind of name and compares it whole:
// "dns:*.example.org" does not admit web.example.org, and "cn:Alice" does not admit alice. Common
// names have the extra condition that all of them match, so {alice, mallory} fails both "cn:alice"
// and "cn:mallory".
INSTANTIATE_TEST_SUITE_P(
    AllowRules, AllowRules,
    ::testing::Values(
        RuleCase{"common name", {"cn:alice"}, "cn", true}, RuleCase{"another common name", {"cn:alice"}, "ou", false},
        RuleCase{"common name compared exactly", {"cn:Alice"}, "cn", false},
        RuleCase{"organisational unit", {"ou:payments"}, "ou", true},
        RuleCase{"no organisational unit", {"ou:payments"}, "cn", false},
        RuleCase{"DNS name", {"dns:web.example.org"}, "dns", true},
        RuleCase{"DNS rule is no wildcard", {"dns:*.example.org"}, "dns", false},
        RuleCase{"DNS rule never reads the subject", {"dns:carol"}, "dns", false},
        RuleCase{"SPIFFE ID", {"uri:spiffe://example.org/web"}, "uri", true},
        RuleCase{"another SPIFFE ID", {"uri:spiffe://example.org/db"}, "uri", false},
        RuleCase{"URI rule against a DNS name", {"uri:web.example.org"}, "dns", false},
        RuleCase{"e-mail address", {"email:erin@example.org"}, "email", true},
        RuleCase{"e-mail rule against a common name", {"email:erin"}, "email", false},
        RuleCase{"one of several rules", {"cn:zed", "ou:payments", "uri:spiffe://example.org/web"}, "uri", true},
        RuleCase{"none of several rules", {"cn:zed", "uri:spiffe://example.org/web"}, "ou", false},
        RuleCase{"DNS rule in any case", {"dns:Web.EXAMPLE.org"}, "dns", true},
        RuleCase{"DNS name in capitals", {"dns:api.example.org"}, "dns in capitals", true},
        RuleCase{"every common name must match", {"cn:alice"}, "two cns", false},
        RuleCase{"the second common name alone", {"cn:mallory"}, "two cns", false}),
    ByCaseName());

// What came of a connection that presented alice's certificate and offered the session in `session`.
struct Offer {
  // Kept apart because a client can be served without resuming: a declined session falls back to a
  // full handshake, in which its certificate is judged anew.
  bool served, resumed;
};

Offer offerSession(int port, const std::string& version, const std::string& session) {
  const RunResult result = sClient(port, version, "cn", {"-sess_in", session});
  // s_client reports each handshake as "New, " or "Reused, " followed by the protocol and cipher,
  // so this text appears only when the server accepted the offered session.
  return {served(result), result.out.find("Reused, ") != std::string::npos};
}

class AllowRulesSessions : public ::testing::TestWithParam<std::string> {};

// A session proves only that its client passed the rules of the listener that made it. Listeners sharing a
// ticket-key file resume it where the same rules hold, but not under other rules, nor after a reload that
// changed them; an unchanged listener keeps resuming across the reload.
TEST_P(AllowRulesSessions, ResumeOnlyUnderTheRulesThatAdmittedThem) {
  const std::string& version = GetParam();
  const TempDir files;
  // All three listeners seal their tickets with the same keys, so each can open the others'
  // tickets. A session that is refused is then refused for its rules, not because its ticket could
  // not be read.
  const std::string keys = files.write("ticket.keys", ticketKeyLine());
  ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
  const Server backend(greet);
  // The first two are named after the client their rules admit at the start; the twin has the same
  // rules as alice's listener and keeps them throughout.
  const int alice = freePort(), bob = freePort(), twin = freePort();
  // Only the rules of alice's listener vary. Ports, keys and the other two listeners stay the same
  // from one configuration to the next, so the reload changes exactly one thing.
  const auto config = [&](const std::vector<std::string>& aliceRules) {
    std::vector<Json> tunnels;
    for (const auto& [port, rules] : {std::pair{alice, aliceRules}, std::pair{bob, std::vector<std::string>{"cn:bob"}},
                                      std::pair{twin, std::vector<std::string>{"cn:alice"}}}) {
      tunnels.push_back(ruledTunnel(port, backend.port(), rules));
      tunnels.back()["listen"]["ticket-keys"] = keys;
    }
    return configJson(tunnels);
  };
  Daemon daemon(config({"cn:alice"}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const std::string made = files.file("alice.pem"), madeOnTwin = files.file("twin.pem");
  // Two sessions are needed: the one made on alice's listener is offered to all three listeners,
  // while the twin's own is kept for after the reload.
  for (const auto& [port, session] : {std::pair{alice, made}, std::pair{twin, madeOnTwin}}) {
    const RunResult first = sClient(port, version, "cn", {"-sess_out", session});
    ASSERT_TRUE(served(first)) << shown(first);
  }

  const Offer sameRules = offerSession(twin, version, made);
  EXPECT_TRUE(sameRules.served && sameRules.resumed);
  // Neither path may work here: the session was made under other rules, and the full handshake
  // that could replace it presents alice's certificate to a listener that wants bob.
  const Offer otherRules = offerSession(bob, version, made);
  EXPECT_FALSE(otherRules.served || otherRules.resumed);

  writeConfig(daemon.dir(), config({"cn:bob"}));
  ASSERT_TRUE(reloadAndWait(daemon, 1)) << daemon.err();
  ASSERT_EQ(count(daemon.err(), kReloaded), 1u) << daemon.err();
  // The port, the ticket keys and the session are those of the first connection; only the rule has
  // become "cn:bob". Being served here would mean that an old ticket outlives the rule that
  // admitted its holder.
  const Offer narrowed = offerSession(alice, version, made);
  EXPECT_FALSE(narrowed.served || narrowed.resumed);
  const Offer unchanged = offerSession(twin, version, madeOnTwin);
  EXPECT_TRUE(unchanged.served && unchanged.resumed);
}

// The parameters are command-line flags such as "-tls1_2", and GoogleTest does not allow a dash in
// a test name.
std::string versionName(const ::testing::TestParamInfo<std::string>& version) { return caseName(version.param); }

INSTANTIATE_TEST_SUITE_P(Versions, AllowRulesSessions, ::testing::Values("-tls1_2", "-tls1_3"), versionName);

// "server-allow" on top of the name check, against both backend programs (s_server answers a line reversed,
// gnutls-serv echoes it).
TEST(ServerAllow, JudgesTheBackendsCertificate) {
  const BackendPki backendPki;
  int sServerPort = 0;
  const auto sServer = startOpensslServer(sServerPort, backendPki.sServer("leaf"));
  const int gnutlsPort = freePort();
  const auto gnutlsServer = startGnutlsServer(gnutlsPort, backendPki.gnutlsServ("leaf"));
  // The leaf certificate has the common name leaf and the DNS name a.test. "cn:a.test" is refused
  // although a.test is on the certificate, as a common-name rule does not look at DNS names.
  const struct {
    std::vector<std::string> rules;
    bool served;
  } cases[] = {{{"dns:a.test"}, true},
               {{"cn:leaf"}, true},
               {{"cn:zed", "dns:a.test"}, true},
               {{"cn:a.test"}, false},
               {{"uri:spiffe://example.org/web", "dns:b.test"}, false}};
  for (const auto& c : cases) {
    // Both answers to "ping\n" are five bytes long, because s_server reverses the text but leaves
    // the line feed at the end. One readExactly(5) thus serves both backends.
    for (const auto& [backendPort, answer] : {std::pair{sServerPort, "gnip\n"}, std::pair{gnutlsPort, "ping\n"}}) {
      SCOPED_TRACE(::testing::PrintToString(c.rules) + " against port " + std::to_string(backendPort));
      const int listenPort = freePort();
      Json connect = endpointJson(backendPort);
      // Trusting the root that signed the leaf lets the ordinary verification pass, so a refusal
      // can be put down to "server-allow", which the report checked below confirms.
      connect.update(
          {{"timeout", 5}, {"tls", true}, {"ca", Json::array({backendPki["rootA"].cert})}, {"server-allow", c.rules}});
      Daemon daemon(configJson({tunnelJson(endpointJson(listenPort), connect)}));
      ASSERT_TRUE(daemon.started()) << daemon.err();
      Conn conn = Conn::dial("127.0.0.1", listenPort);
      // The listening side is plain TCP, so the client connects and sends whatever becomes of the
      // backend's certificate. A refusal shows only in the missing answer and in the daemon's
      // report.
      ASSERT_TRUE(conn.valid() && conn.sendAll("ping\n"));
      EXPECT_EQ(conn.readExactly(5), c.served ? answer : "");
      if (c.served) continue;
      const std::string label =
          "<127.0.0.1:" + std::to_string(listenPort) + " -> 127.0.0.1:" + std::to_string(backendPort) + ">";
      const std::string expected = warning("Failed to dial to backend server: ", label,
                                           "dial tls 127.0.0.1:" + std::to_string(backendPort) +
                                               ": the server certificate matches no \"server-allow\" rule");
      EXPECT_TRUE(daemon.waitForReports(expected, 1)) << expected << "\n" << daemon.err();
    }
  }
}

// Each mistake in the admission keys ends the start with status 3 and its own error.
struct StartCase {
  std::string name;
  // Merged key by key at the top level: a key given here replaces the base value whole, and
  // "certs" set to null turns the TLS listener into a plain one.
  Json listen, connect;  // merged into a TLS listener and a plain connect side
  std::string error;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class AdmissionKeyErrors : public ::testing::TestWithParam<StartCase> {};

TEST_P(AdmissionKeyErrors, EndTheStart) {
  const StartCase& c = GetParam();
  // Nothing listens on or dials these ports: the configuration is rejected before the daemon would
  // use them.
  Json tunnel = tunnelJson(freePort(), freePort());
  tunnel["listen"]["certs"] = Json::array({certJson(pki().server.cert, pki().server.key)});
  tunnel["listen"]["ca"] = Json::array({pki().root.cert});
  tunnel["listen"].update(c.listen);
  tunnel["connect"].update(c.connect);
  const TempDir dir;
  const std::string path = writeConfig(dir, configJson({tunnel}));
  // A daemon that accepted the mistake would go on running in the foreground; the timeout ends it
  // and the status check then fails.
  const RunResult r = runProgram({.args = {"--mono", "--foreground", "--config", path}, .timeout = 10s});
  EXPECT_EQ(r.status, 3) << r.err;
  // Compares the whole of stderr, so a second message or a changed line break fails the case too.
  EXPECT_EQ(r.err, "ABORTED: Failed to read configuration file: " + path + ".\n         Error: " + c.error + ".\n");
}

// Shared by the "allow" and "server-allow" cases, whose messages differ only in the key and the
// rule quoted before this text.
const char* const kUnknownType = "has an unknown type (cn:, ou:, dns:, uri: or email: expected)";

// Each entry adds a single mistake to an otherwise valid tunnel, so the error can only come from
// that one. The type before the colon is matched exactly: "CN:db" is an unknown type, though
// "cn:db" is a valid rule.
INSTANTIATE_TEST_SUITE_P(
    AllowRules, AdmissionKeyErrors,
    ::testing::Values(
        StartCase{"unknown allow type",
                  {{"client-auth", "required"}, {"allow", {"cn:alice", "spiffe://example.org/web"}}},
                  Json::object(),
                  std::string("\"allow\" rule \"spiffe://example.org/web\" ") + kUnknownType},
        StartCase{"allow rule without text",
                  {{"client-auth", "required"}, {"allow", {"email:"}}},
                  Json::object(),
                  "\"allow\" rule \"email:\" has nothing to compare"},
        StartCase{"allow without verification",
                  {{"client-auth", "any"}, {"allow", {"cn:alice"}}},
                  Json::object(),
                  "\"allow\" needs a TLS listener with \"client-auth\": \"required\""},
        StartCase{"allow under optional",
                  {{"client-auth", "optional"}, {"allow", {"cn:alice"}}},
                  Json::object(),
                  "\"allow\" cannot be used with \"client-auth\": \"optional\", which admits clients without a "
                  "certificate"},
        StartCase{"allow on a plain listener",
                  {{"certs", nullptr}, {"client-auth", "required"}, {"allow", {"cn:alice"}}},
                  Json::object(),
                  "\"allow\" needs a TLS listener with \"client-auth\": \"required\""},
        StartCase{"unknown server-allow type",
                  Json::object(),
                  {{"tls", true}, {"server-allow", {"CN:db"}}},
                  std::string("\"server-allow\" rule \"CN:db\" ") + kUnknownType},
        StartCase{"server-allow with skip",
                  Json::object(),
                  {{"tls", true}, {"server-verify", "skip"}, {"server-allow", {"cn:db"}}},
                  "\"server-allow\" cannot be used with \"server-verify\": \"skip\""},
        StartCase{"server-allow without TLS",
                  Json::object(),
                  {{"server-allow", {"cn:db"}}},
                  "\"server-allow\" needs \"tls\": true"},
        StartCase{"certificate fields in a v1 header",
                  Json::object(),
                  {{"proxy-protocol", "v1"}, {"proxy-tlvs", {"sha256"}}},
                  "\"proxy-tlvs\" needs \"proxy-protocol\": \"v2\""},
        StartCase{"unknown certificate field",
                  Json::object(),
                  {{"proxy-protocol", "v2"}, {"proxy-tlvs", {"uri-san", "spiffe"}}},
                  "\"proxy-tlvs\" field \"spiffe\" is unknown (uri-san, dns-san, sha256, cert or allow-rule "
                  "expected)"},
        StartCase{"certificate fields behind a plain listener",
                  {{"certs", nullptr}},
                  {{"proxy-protocol", "v2"}, {"proxy-tlvs", {"cert"}}},
                  "\"proxy-tlvs\" needs a TLS listener (\"certs\")"},
        StartCase{"negative handshake limit",
                  {{"handshake-timeout", -1}},
                  Json::object(),
                  "\"handshake-timeout\" must not be negative"},
        StartCase{
            "negative idle limit", {{"idle-timeout", -2}}, Json::object(), "\"idle-timeout\" must not be negative"},
        StartCase{
            "negative cap", {{"max-connections", -10}}, Json::object(), "\"max-connections\" must not be negative"},
        StartCase{"PROXY sender not an address",
                  {{"accept-proxy", true}, {"accept-proxy-from", {"10.0.0.0/8", "lb.example"}}},
                  Json::object(),
                  "\"accept-proxy-from\" entry \"lb.example\" is not an IPv4 or IPv6 address or prefix"},
        StartCase{"PROXY senders without accept-proxy",
                  {{"accept-proxy-from", {"10.0.0.0/8"}}},
                  Json::object(),
                  "\"accept-proxy-from\" needs \"accept-proxy\": true"}),
    ByCaseName());

}  // namespace
}  // namespace ferrygate::test
