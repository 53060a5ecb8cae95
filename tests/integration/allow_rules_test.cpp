// Access rules through the built binary: "allow" on a TLS listener, judged with openssl s_client and
// gnutls-cli presenting certificates made at test time; "server-allow" on the certificate of an openssl
// s_server or gnutls-serv backend; and the start-time errors of the admission keys.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/backend_pki.h"
#include "support/case_name.h"
#include "support/certs.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/process.h"
#include "support/tls_peers.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

const std::string kBanner = "hello-from-backend";

// A root, the listener's certificate, and one client certificate per kind of name a rule can ask for.
struct Pki {
  TempDir dir;
  CertFiles root, server;
  std::map<std::string, CertFiles> clients;

  Pki() {
    CertMaker make(dir);
    root = make.selfSigned("root", {.commonName = "Rules Root", .ca = true});
    server = make.issue(
        "server", {.commonName = "localhost", .dnsNames = {"localhost"}, .extendedKeyUsages = {"serverAuth"}}, root);
    const std::vector<std::string> client{"clientAuth"};
    clients["cn"] = make.issue("cn", {.commonName = "alice", .extendedKeyUsages = client}, root);
    clients["ou"] =
        make.issue("ou", {.commonName = "bob", .extendedKeyUsages = client, .organizationalUnit = "payments"}, root);
    clients["dns"] =
        make.issue("dns", {.commonName = "carol", .dnsNames = {"web.example.org"}, .extendedKeyUsages = client}, root);
    clients["uri"] = make.issue(
        "uri", {.commonName = "dave", .extendedKeyUsages = client, .uris = {"spiffe://example.org/web"}}, root);
    clients["email"] =
        make.issue("email", {.commonName = "erin", .extendedKeyUsages = client, .emails = {"erin@example.org"}}, root);
  }
};

const Pki& pki() {
  static const Pki made;
  return made;
}

// A TLS listener verifying clients under `policy` with `allow` as its rules, in front of a greeting backend.
class RuledListener {
 public:
  RuledListener(const std::string& policy, const std::vector<std::string>& allow)
      : backend_([](Conn& conn) { conn.sendAll(kBanner + "\n"); }), port_(freePort()) {
    Json tunnel = tunnelJson(port_, backend_.port());
    Json& listen = tunnel["listen"];
    listen["certs"] = Json::array({certJson(pki().server.cert, pki().server.key)});
    listen["client-auth"] = policy;
    listen["ca"] = Json::array({pki().root.cert});
    listen["allow"] = allow;
    daemon_ = std::make_unique<Daemon>(configJson({tunnel}));
  }
  Daemon& daemon() { return *daemon_; }
  int port() const { return port_; }

 private:
  Server backend_;
  int port_;
  std::unique_ptr<Daemon> daemon_;
};

// The client certificate arguments of each client program, for a certificate of the PKI by kind ("" none).
std::vector<std::string> sClientPresenting(const std::string& kind) {
  if (kind.empty()) return {};
  const CertFiles& cert = pki().clients.at(kind);
  return {"-cert", cert.cert, "-key", cert.key};
}

std::vector<std::string> gnutlsPresenting(const std::string& kind) {
  if (kind.empty()) return {};
  const CertFiles& cert = pki().clients.at(kind);
  return {"--x509certfile", cert.cert, "--x509keyfile", cert.key};
}

RunResult sClient(int port, const std::string& version, const std::string& kind) {
  std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof", version};
  const std::vector<std::string> presenting = sClientPresenting(kind);
  args.insert(args.end(), presenting.begin(), presenting.end());
  return runProgram({.args = args, .program = peerProgram("openssl"), .stdinText = "", .timeout = 15s});
}

RunResult gnutlsCli(int port, const std::string& kind) {
  std::vector<std::string> args{"-p", std::to_string(port), "127.0.0.1", "--insecure"};
  const std::vector<std::string> presenting = gnutlsPresenting(kind);
  args.insert(args.end(), presenting.begin(), presenting.end());
  return runProgram({.args = args, .program = peerProgram("gnutls-cli"), .stdinText = "", .timeout = 15s});
}

bool served(const RunResult& result) { return result.out.find(kBanner) != std::string::npos; }

std::string shown(const RunResult& result) { return "stdout:\n" + result.out + "\nstderr:\n" + result.err; }

struct RuleCase {
  std::string name;
  std::string policy;
  std::vector<std::string> allow;
  std::string client;  // the kind of certificate presented; empty: none
  bool served;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class AllowRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(AllowRules, AdmitOnlyMatchingCertificates) {
  const RuleCase& c = GetParam();
  RuledListener listener(c.policy, c.allow);
  ASSERT_TRUE(listener.daemon().started()) << listener.daemon().err();
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    const RunResult result = sClient(listener.port(), version, c.client);
    EXPECT_EQ(served(result), c.served) << version << "\n" << shown(result);
    // A refused certificate ends the handshake with a bad_certificate alert, as every certificate failure.
    if (!c.served && !c.client.empty()) {
      EXPECT_NE(result.err.find("SSL alert number 42"), std::string::npos) << version << "\n" << shown(result);
    }
  }
  const RunResult gnutls = gnutlsCli(listener.port(), c.client);
  EXPECT_EQ(served(gnutls), c.served) << shown(gnutls);
}

INSTANTIATE_TEST_SUITE_P(
    AllowRules, AllowRules,
    ::testing::Values(
        RuleCase{"common name", "required", {"cn:alice"}, "cn", true},
        RuleCase{"another common name", "required", {"cn:alice"}, "ou", false},
        RuleCase{"common name compared exactly", "required", {"cn:Alice"}, "cn", false},
        RuleCase{"organisational unit", "required", {"ou:payments"}, "ou", true},
        RuleCase{"no organisational unit", "required", {"ou:payments"}, "cn", false},
        RuleCase{"DNS name", "required", {"dns:web.example.org"}, "dns", true},
        RuleCase{"DNS rule is no wildcard", "required", {"dns:*.example.org"}, "dns", false},
        RuleCase{"DNS rule never reads the subject", "required", {"dns:carol"}, "dns", false},
        RuleCase{"SPIFFE ID", "required", {"uri:spiffe://example.org/web"}, "uri", true},
        RuleCase{"another SPIFFE ID", "required", {"uri:spiffe://example.org/db"}, "uri", false},
        RuleCase{"URI rule against a DNS name", "required", {"uri:web.example.org"}, "dns", false},
        RuleCase{"e-mail address", "required", {"email:erin@example.org"}, "email", true},
        RuleCase{"e-mail rule against a common name", "required", {"email:erin"}, "email", false},
        RuleCase{
            "one of several rules", "required", {"cn:zed", "ou:payments", "uri:spiffe://example.org/web"}, "uri", true},
        RuleCase{"none of several rules", "required", {"cn:zed", "uri:spiffe://example.org/web"}, "ou", false},
        RuleCase{"optional judges a sent certificate", "optional", {"cn:alice"}, "dns", false},
        RuleCase{"optional without a certificate", "optional", {"cn:alice"}, "", true}),
    ByCaseName());

// "server-allow" on top of the name check, against both backend programs (s_server answers a line reversed,
// gnutls-serv echoes it).
TEST(ServerAllow, JudgesTheBackendsCertificate) {
  const BackendPki backendPki;
  int sServerPort = 0;
  const auto sServer = startOpensslServer(sServerPort, backendPki.sServer("leaf"));
  const int gnutlsPort = freePort();
  const auto gnutlsServer = startGnutlsServer(gnutlsPort, backendPki.gnutlsServ("leaf"));
  const struct {
    std::vector<std::string> rules;
    bool served;
  } cases[] = {{{"dns:a.test"}, true},
               {{"cn:leaf"}, true},
               {{"cn:zed", "dns:a.test"}, true},
               {{"cn:a.test"}, false},
               {{"uri:spiffe://example.org/web", "dns:b.test"}, false}};
  for (const auto& c : cases) {
    for (const auto& [backendPort, answer] : {std::pair{sServerPort, "gnip\n"}, std::pair{gnutlsPort, "ping\n"}}) {
      SCOPED_TRACE(::testing::PrintToString(c.rules) + " against port " + std::to_string(backendPort));
      const int listenPort = freePort();
      Json connect = endpointJson(backendPort);
      connect.update(
          {{"timeout", 5}, {"tls", true}, {"ca", Json::array({backendPki["rootA"].cert})}, {"server-allow", c.rules}});
      Daemon daemon(configJson({tunnelJson(endpointJson(listenPort), connect)}));
      ASSERT_TRUE(daemon.started()) << daemon.err();
      Conn conn = Conn::dial("127.0.0.1", listenPort);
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
  Json listen, connect;  // merged into a TLS listener and a plain connect side
  std::string error;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class AdmissionKeyErrors : public ::testing::TestWithParam<StartCase> {};

TEST_P(AdmissionKeyErrors, EndTheStart) {
  const StartCase& c = GetParam();
  Json tunnel = tunnelJson(freePort(), freePort());
  tunnel["listen"]["certs"] = Json::array({certJson(pki().server.cert, pki().server.key)});
  tunnel["listen"]["ca"] = Json::array({pki().root.cert});
  tunnel["listen"].update(c.listen);
  tunnel["connect"].update(c.connect);
  const TempDir dir;
  const std::string path = writeConfig(dir, configJson({tunnel}));
  const RunResult r = runProgram({.args = {"--mono", "--foreground", "--config", path}, .timeout = 10s});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "ABORTED: Failed to read configuration file: " + path + ".\n         Error: " + c.error + ".\n");
}

const char* const kUnknownType = "has an unknown type (cn:, ou:, dns:, uri: or email: expected)";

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
                  "\"allow\" needs a TLS listener with \"client-auth\": \"optional\" or \"required\""},
        StartCase{"allow on a plain listener",
                  {{"certs", nullptr}, {"client-auth", "required"}, {"allow", {"cn:alice"}}},
                  Json::object(),
                  "\"allow\" needs a TLS listener with \"client-auth\": \"optional\" or \"required\""},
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
