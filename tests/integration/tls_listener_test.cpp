// SPDX-License-Identifier: BSD-2-Clause
// The TLS listener through the built binary: a foreground daemon whose tunnel listens in TLS, tried with the
// independent clients openssl s_client and gnutls-cli over loopback.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/process.h"
#include "support/stream_peer.h"
#include "support/tls_peers.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// Runs a daemon with a TLS listener between a scripted backend and a real client, and judges each
// case by what the client received. Tunnel joins the pieces: it starts the backend, writes a
// configuration from a Listener and launches the daemon, after which sClient, gnutlsCli or a
// TlsClient connects to its port. The banner sent by the default backend is the proof of service,
// since it reaches the client only when the handshake was accepted and the relay ran. Tables of
// cases cover client certificates, certificate choice and custom settings; single tests cover
// resumption, record sizes, closure and failures. The certificates are shared by all tests, while
// daemons and backends belong to a single test.
const std::string kBanner = "hello-from-backend";
// As long as the listener lets its closure alert take (tls/tls_connection.h).
constexpr auto kCloseNotifyLimit = 1000ms;

// The certificates of every test, made once: a root with an intermediate that issues the server
// certificates (RSA a.test, ECDSA b.test) and a client certificate, plus two self-signed client certificates.
struct Pki {
  // First member, so it is destroyed last; the certificate files written by the constructor live
  // in it.
  TempDir dir;
  CertFiles root, inter, serverRsa, serverEc, client, self, stranger;
  std::string serverRsaChain, serverEcChain, clientChain, interAndSelf;

  Pki() {
    CertMaker make(dir);
    // The order of the calls follows the issuing: the root signs the intermediate, and the
    // intermediate signs the leaves, so each issuer must exist before it is used.
    root = make.selfSigned("root", {.commonName = "Test Root", .ca = true});
    inter = make.issue("inter", {.commonName = "Test Intermediate", .ca = true}, root);
    serverRsa = make.issue(
        "a", {.commonName = "a.test", .dnsNames = {"a.test"}, .extendedKeyUsages = {"serverAuth"}, .key = KeyKind::Rsa},
        inter);
    serverEc =
        make.issue("b", {.commonName = "b.test", .dnsNames = {"b.test"}, .extendedKeyUsages = {"serverAuth"}}, inter);
    client = make.issue("client", {.commonName = "client", .extendedKeyUsages = {"clientAuth"}}, inter);
    // These two have no issuer in common with the rest. "self" is the one the cases pin, and
    // "stranger" is the one that no case lists in its pool.
    self = make.selfSigned("self", {.commonName = "self", .extendedKeyUsages = {"clientAuth"}});
    stranger = make.selfSigned("stranger", {.commonName = "stranger", .extendedKeyUsages = {"clientAuth"}});
    const std::string interPem = inter.certPem();
    // The leaf comes first and its issuer after it, the order TLS expects, and the leaf is the
    // certificate that has to match the key file.
    serverRsaChain = dir.write("a-chain.crt", serverRsa.certPem() + interPem);
    serverEcChain = dir.write("b-chain.crt", serverEc.certPem() + interPem);
    clientChain = dir.write("client-chain.crt", client.certPem() + interPem);
    // Holds no leaf, because s_client takes the leaf from -cert and adds this file through
    // -cert_chain. The self-signed certificate is thus sent along without belonging to the leaf's
    // chain.
    interAndSelf = dir.write("inter-self.crt", interPem + self.certPem());
  }
};

const Pki& pki() {
  static const Pki made;  // shared by every test of the run, removed at its end
  return made;
}

// What a test varies on the listening side. The tests use designated initialisers, which must
// follow the declaration order, so moving a member breaks those that name several. An empty certs
// list is filled in by Tunnel.
struct Listener {
  std::vector<std::pair<std::string, std::string>> certs;  // certificate chain and key files
  std::string clientAuth, clientVerify, custom;
  std::vector<std::string> ca;
};

// Writes every setting even when it is empty, so the cases with "" exercise an empty value in the
// configuration and not a missing key.
Json configFor(const Listener& listener, int port, int backendPort) {
  Json tunnel = tunnelJson(port, backendPort);
  // A reference, so the assignments below change the tunnel that is returned.
  Json& listen = tunnel["listen"];
  listen["certs"] = Json::array();
  for (const auto& [cert, key] : listener.certs) listen["certs"].push_back(certJson(cert, key));
  listen["client-auth"] = listener.clientAuth;
  listen["client-verify"] = listener.clientVerify;
  listen["ca"] = listener.ca;
  listen["custom"] = listener.custom;
  return configJson({tunnel});
}

// A backend that greets every client and closes, or serves it as the test says; and in front of it a
// foreground daemon listening in TLS, always killed at the end of the test.
class Tunnel {
 public:
  // The backend and the port are initialised before the body runs, because the configuration needs
  // both port numbers. The listener is taken by value, which lets the body fill in the default
  // certificate.
  explicit Tunnel(Listener listener, Server::Serve serve = greet) : backend_(std::move(serve)), port_(freePort()) {
    // A test that does not care about certificates gets the RSA one for a.test. The RSA suites in
    // the custom settings cases rely on this default.
    if (listener.certs.empty()) listener.certs = {{pki().serverRsaChain, pki().serverRsa.key}};
    daemon_ = std::make_unique<Daemon>(configFor(listener, port_, backend_.port()));
    // Asked once and kept, so started() can be const. Tests assert it before they connect.
    started_ = daemon_->started();
  }

  // Static, so that a test's own serve function can greet first and then go on, as the failed
  // handshake test does.
  static void greet(Conn& conn) { conn.sendAll(kBanner + "\n"); }

  bool started() const { return started_; }
  int port() const { return port_; }
  Child& daemon() { return daemon_->child(); }
  // Connections the backend has accepted so far.
  int dialled() const { return backend_.accepted(); }

 private:
  // Declared before daemon_ and therefore destroyed after it: the daemon is gone before the
  // backend it dials.
  Server backend_;
  int port_;
  std::unique_ptr<Daemon> daemon_;
  bool started_ = false;
};

// s_client with -ign_eof reads until the listener closes; the greeting shows that the relay ran.
RunResult sClient(int port, std::vector<std::string> args) {
  std::vector<std::string> all{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram({.args = all, .program = peerProgram("openssl"), .stdinText = "", .timeout = 15s});
}

// gnutls-cli ends its sending at once (a closure alert) and reads until the listener closes.
RunResult gnutlsCli(int port, std::vector<std::string> args, const std::string& input = "") {
  // --insecure lets gnutls-cli go on although the test root is unknown to it; these tests judge
  // the listener, not the client's verification.
  std::vector<std::string> all{"-p", std::to_string(port), "127.0.0.1", "--insecure"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram({.args = all, .program = peerProgram("gnutls-cli"), .stdinText = input, .timeout = 15s});
}

// A finished handshake is not enough to count as served: the greeting must have come from the
// backend. This matters under TLS 1.3, where a client can complete its side before the listener
// refuses it.
bool served(const RunResult& result) { return result.out.find(kBanner) != std::string::npos; }

std::string shown(const RunResult& result) { return "stdout:\n" + result.out + "\nstderr:\n" + result.err; }

// Client certificate arguments of s_client.
std::vector<std::string> presenting(const CertFiles& cert, const std::string& chain = "") {
  // The key has to go with the certificate, while the chain is left out when empty, so a case can
  // send a leaf without its intermediate.
  std::vector<std::string> args{"-cert", cert.cert, "-key", cert.key};
  if (!chain.empty()) args.insert(args.end(), {"-cert_chain", chain});
  return args;
}

// A client certificate of the PKI by name, and the file of further certificates the client sends with it.
struct Presented {
  std::string cert, chain;
};

// An empty client means that s_client gets no certificate at all. Presented{"stranger"} is
// different: it sends that certificate with an empty chain, thus nothing besides the leaf.
struct PolicyCase {
  std::string name;
  std::string clientAuth, clientVerify;
  std::vector<std::string> ca;  // certificates of the PKI by name
  std::optional<Presented> client;
  bool served;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

const CertFiles& named(const std::string& name) {
  const Pki& p = pki();
  // The names the policy cases may use. The server certificates are not among them, and an unknown
  // name throws from at(). The returned reference stays valid because it points into the shared
  // PKI, not into this map.
  const std::map<std::string, const CertFiles*> certs = {
      {"root", &p.root}, {"inter", &p.inter}, {"client", &p.client}, {"self", &p.self}, {"stranger", &p.stranger}};
  return *certs.at(name);
}

// The file a chain name stands for: one certificate of the PKI, or "inter+self" for both in one file.
std::string chainFile(const std::string& name) {
  if (name.empty()) return "";
  // "inter+self" has to be caught here because named() does not know it and would throw.
  return name == "inter+self" ? pki().interAndSelf : named(name).cert;
}

class ClientCertificates : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(ClientCertificates, PolicyAndPinsDecideWhoIsServed) {
  const PolicyCase& c = GetParam();
  Listener listener{.clientAuth = c.clientAuth, .clientVerify = c.clientVerify};
  for (const std::string& name : c.ca) listener.ca.push_back(named(name).cert);
  const std::vector<std::string> client =
      c.client ? presenting(named(c.client->cert), chainFile(c.client->chain)) : std::vector<std::string>{};
  Tunnel tunnel(listener);
  ASSERT_TRUE(tunnel.started()) << tunnel.daemon().err();
  // One daemon serves both rounds, and both versions must give the same answer. Under TLS 1.2 a
  // refusal breaks the handshake, under TLS 1.3 it follows the client's Finished message; served()
  // sees no banner in either case.
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    std::vector<std::string> args = client;
    args.push_back(version);
    const RunResult result = sClient(tunnel.port(), args);
    EXPECT_EQ(served(result), c.served) << version << "\n" << shown(result);
  }
}

// The leaf together with its intermediate, from which a chain up to the root can be built when the
// pool holds just the root.
const Presented kLeaf{"client", "inter"};

// With "request" and "any" the chain is not verified, so a pin has to match the leaf itself: kLeaf
// with "inter" pinned is refused. With "required" and "optional" the same pin counts, since
// "inter" is part of the verified chain. In the case with {"root", "self"} the client sends
// "client", "inter" and "self"; "self" lies outside the chain, and the root listed beside it does
// not satisfy the pin either although it anchors the chain, so false is expected.
INSTANTIATE_TEST_SUITE_P(
    TlsListener, ClientCertificates,
    ::testing::Values(
        PolicyCase{"none asks nothing", "", "", {}, {}, true},
        PolicyCase{"none ignores the client's certificate", "", "", {}, kLeaf, true},
        PolicyCase{"request without a certificate", "request", "", {}, {}, true},
        PolicyCase{"request takes an unverified certificate", "request", "", {}, Presented{"stranger"}, true},
        PolicyCase{"any needs a certificate", "any", "", {"root"}, {}, false},
        PolicyCase{"any takes an unverified certificate", "any", "", {"root"}, Presented{"stranger"}, true},
        PolicyCase{"optional without a certificate", "optional", "", {"root"}, {}, true},
        PolicyCase{"optional verifies a sent certificate", "optional", "", {"root"}, kLeaf, true},
        PolicyCase{"optional refuses an unknown issuer", "optional", "", {"root"}, Presented{"stranger"}, false},
        PolicyCase{"required needs a certificate", "required", "", {"root"}, {}, false},
        PolicyCase{"required verifies the chain", "required", "", {"root"}, kLeaf, true},
        PolicyCase{"required refuses an unknown issuer", "required", "", {"root"}, Presented{"stranger"}, false},
        PolicyCase{"an intermediate in the pool is an anchor", "required", "", {"inter"}, Presented{"client"}, true},
        PolicyCase{"the policy word ignores case", "Required", "", {"root"}, {}, false},
        PolicyCase{"a blank before the word selects none", " required", "", {"root"}, {}, true},
        PolicyCase{"request with a pinned certificate", "request", "cert", {"self"}, Presented{"self"}, true},
        PolicyCase{"request with an unpinned certificate", "request", "cert", {"self"}, Presented{"stranger"}, false},
        PolicyCase{"request with the pin and no certificate", "request", "cert", {"self"}, {}, false},
        PolicyCase{"unverified: a pinned intermediate does not count", "request", "cert", {"inter"}, kLeaf, false},
        PolicyCase{"unverified: an appended pinned certificate does not count",
                   "request",
                   "cert",
                   {"self"},
                   Presented{"stranger", "self"},
                   false},
        PolicyCase{"any with the pinned leaf", "any", "cert", {"client"}, kLeaf, true},
        PolicyCase{"verified: a pinned intermediate of the chain counts", "required", "cert", {"inter"}, kLeaf, true},
        PolicyCase{"verified: an appended pinned certificate does not count",
                   "optional",
                   "cert",
                   {"root", "self"},
                   Presented{"client", "inter+self"},
                   false},
        PolicyCase{"the pin word is case-sensitive", "request", "Cert", {"self"}, Presented{"stranger"}, true},
        PolicyCase{"a pin without a policy asks nothing", "", "cert", {"self"}, {}, true},
        PolicyCase{"a pin without CA files refuses everyone", "request", "cert", {}, Presented{"self"}, false}),
    ByCaseName());

TEST(TlsListener, ClientCertificatesFromGnutls) {
  const Pki& p = pki();
  // Both CAs are listed, root first, because the next check expects their names in exactly this
  // order.
  Tunnel required({.clientAuth = "required", .ca = {p.root.cert, p.inter.cert}});
  ASSERT_TRUE(required.started());
  // The pool's subjects are the acceptable CA names.
  const RunResult names = sClient(required.port(), presenting(p.client, p.inter.cert));
  // One search text covers the heading and both names, so an extra name between them or the
  // reverse order fails.
  EXPECT_NE(names.out.find("Acceptable client certificate CA names\nCN = Test Root\nCN = Test Intermediate\n"),
            std::string::npos)
      << shown(names);
  // Unlike s_client, gnutls-cli gets leaf and intermediate in a single file, hence clientChain.
  EXPECT_TRUE(served(gnutlsCli(required.port(), {"--x509certfile", p.clientChain, "--x509keyfile", p.client.key})));
  EXPECT_FALSE(served(gnutlsCli(required.port(), {})));
  EXPECT_FALSE(
      served(gnutlsCli(required.port(), {"--x509certfile", p.stranger.cert, "--x509keyfile", p.stranger.key})));

  // Nothing is verified under "request", so the self-signed certificate is accepted on the
  // strength of the pin; the stranger's differs from it and is refused.
  Tunnel pinned({.clientAuth = "request", .clientVerify = "cert", .ca = {p.self.cert}});
  ASSERT_TRUE(pinned.started());
  EXPECT_TRUE(served(gnutlsCli(pinned.port(), {"--x509certfile", p.self.cert, "--x509keyfile", p.self.key})));
  EXPECT_FALSE(served(gnutlsCli(pinned.port(), {"--x509certfile", p.stranger.cert, "--x509keyfile", p.stranger.key})));
}

// Returns an empty string when s_client printed no subject, which matches no expected name and so
// fails the comparison. The pattern takes lower-case letters and dots, enough for a.test and
// b.test.
std::string subjectName(const RunResult& result) {
  std::smatch match;
  if (std::regex_search(result.out, match, std::regex("subject=CN = ([a-z.]+)"))) return match[1];
  return "";
}

// The listener offers an RSA certificate for a.test (first) and an ECDSA one for b.test.
struct ChoiceCase {
  std::string name;
  std::vector<std::string> client;  // s_client's arguments
  std::string subject;              // of the certificate offered
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

// The order matters: the cases expect a.test, the first entry, whenever the server name is absent
// or unknown.
Listener twoCertificates() {
  const Pki& p = pki();
  return {.certs = {{p.serverRsaChain, p.serverRsa.key}, {p.serverEcChain, p.serverEc.key}}};
}

class CertificateChosenByServerNameAndAlgorithms : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(CertificateChosenByServerNameAndAlgorithms, Case) {
  const ChoiceCase& c = GetParam();
  Tunnel tunnel(twoCertificates());
  ASSERT_TRUE(tunnel.started());
  const RunResult result = sClient(tunnel.port(), c.client);
  EXPECT_TRUE(served(result)) << shown(result);
  EXPECT_EQ(subjectName(result), c.subject) << shown(result);
}

TEST(TlsListener, CertificateChosenByGnutlsServerName) {
  Tunnel tunnel(twoCertificates());
  ASSERT_TRUE(tunnel.started());
  // The client connects to an address, so the server name has to be given separately.
  const RunResult gnutls = gnutlsCli(tunnel.port(), {"--sni-hostname", "b.test"});
  EXPECT_TRUE(served(gnutls)) << shown(gnutls);
  // gnutls-cli prints the name without blanks around the equals sign, unlike s_client, so
  // subjectName() cannot be used here.
  EXPECT_NE(gnutls.out.find("CN=b.test"), std::string::npos) << shown(gnutls);
}

INSTANTIATE_TEST_SUITE_P(
    TlsListener, CertificateChosenByServerNameAndAlgorithms,
    ::testing::Values(ChoiceCase{"second name", {"-servername", "b.test"}, "b.test"},
                      ChoiceCase{"first name", {"-servername", "a.test"}, "a.test"},
                      ChoiceCase{"unknown name, the first", {"-servername", "c.test"}, "a.test"},
                      ChoiceCase{"no name, the first", {"-noservername"}, "a.test"},
                      ChoiceCase{"RSA signatures only",
                                 {"-servername", "b.test", "-sigalgs", "rsa_pss_rsae_sha256:RSA+SHA256"},
                                 "a.test"},
                      ChoiceCase{"TLS 1.2 RSA cipher",
                                 {"-servername", "b.test", "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
                                 "a.test"},
                      ChoiceCase{"TLS 1.2 ECDSA cipher",
                                 {"-servername", "b.test", "-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"},
                                 "b.test"}),
    ByCaseName());

// The two blanks before the colon are the layout of s_client's session block. An output without
// that block gives an empty string, which differs from any protocol a case asks for.
std::string protocolOf(const RunResult& result) {
  std::smatch match;
  if (std::regex_search(result.out, match, std::regex("Protocol  : (\\S+)"))) return match[1];
  return "";
}

// One custom text on the listener and one s_client: whether it is served and what it negotiated.
struct CustomCase {
  std::string custom;
  std::vector<std::string> client;
  bool served;
  std::string protocol, cipher;  // as s_client names them; empty: not checked
  std::string shows;             // a text of the client's output; empty: not checked
};

void PrintTo(const CustomCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.custom) << " to s_client " << ::testing::PrintToString(c.client);
}

// The custom text names a case, or the client's first argument where the text is empty.
std::string customCaseName(const ::testing::TestParamInfo<CustomCase>& info) {
  const CustomCase& c = info.param;
  // Several cases share one custom text and GoogleTest wants distinct names in a suite, so the
  // index goes along with the text.
  return caseName(info.index, !c.custom.empty() ? c.custom : c.client.empty() ? "default" : c.client.front());
}

class CustomSettings : public ::testing::TestWithParam<CustomCase> {};

TEST_P(CustomSettings, DecideWhatIsNegotiated) {
  const CustomCase& c = GetParam();
  Tunnel tunnel({.custom = c.custom});
  ASSERT_TRUE(tunnel.started()) << c.custom;
  const RunResult result = sClient(tunnel.port(), c.client);
  EXPECT_EQ(served(result), c.served) << shown(result);
  // An empty field skips its check, so cases that expect a refusal leave the fields empty unless
  // they look for a particular error text.
  if (!c.protocol.empty()) {
    EXPECT_EQ(protocolOf(result), c.protocol) << shown(result);
  }
  if (!c.cipher.empty()) {
    // The newline ends the suite's name, so ECDHE-RSA-AES128-SHA would not be satisfied by
    // ECDHE-RSA-AES128-SHA256.
    EXPECT_NE(result.out.find("Cipher is " + c.cipher + "\n"), std::string::npos) << shown(result);
  }
  if (!c.shows.empty()) {
    // Both streams are searched because s_client reports the key exchange and ALPN on standard
    // output but a failed handshake on standard error.
    EXPECT_NE((result.out + result.err).find(c.shows), std::string::npos) << shown(result);
  }
}

// OpenSSL may refuse these old versions at its default security level. Level 0 lifts that on the
// client, so that the outcome depends on the listener.
const std::vector<std::string> kTls10{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"};
const std::vector<std::string> kTls11{"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"};

// The first three cases have no settings and show that TLS 1.0 up to 1.3 are served by default.
// Raising minVersion to tls1.2 turns the TLS 1.0 client away, lowering maxVersion to tls1.2 brings
// a client that offers 1.3 down to 1.2, and a maximum of ssl3.0 leaves no version to agree on.
INSTANTIATE_TEST_SUITE_P(Versions, CustomSettings,
                         ::testing::Values(CustomCase{"", kTls10, true, "TLSv1", ""},
                                           CustomCase{"", kTls11, true, "TLSv1.1", ""},
                                           CustomCase{"", {}, true, "TLSv1.3", ""},
                                           CustomCase{"minVersion: tls1.2", kTls10, false, "", ""},
                                           CustomCase{"minVersion: tls1.2", {"-tls1_2"}, true, "TLSv1.2", ""},
                                           CustomCase{"maxVersion: tls1.2", {}, true, "TLSv1.2", ""},
                                           CustomCase{"maxVersion: ssl3.0", {}, false, "", ""}),
                         customCaseName);

// cipherSuites governs TLS 1.2 and below: the CBC suite is used with -tls1_2, while a client free
// to use TLS 1.3 still gets TLS_AES_256_GCM_SHA384. The list with just RC4 and 3DES leaves a TLS
// 1.2 client without a suite, yet TLS 1.3 goes on working. The second case shows that a static-RSA
// suite can be had by naming it, although the defaults leave such suites out.
INSTANTIATE_TEST_SUITE_P(
    Suites, CustomSettings,
    ::testing::Values(
        CustomCase{"cipherSuites: ecdhe_rsa-aes_128_cbc_sha", {"-tls1_2"}, true, "TLSv1.2", "ECDHE-RSA-AES128-SHA"},
        CustomCase{
            "cipherSuites: rsa-aes_256_gcm_sha384, rsa-rc4_128_sha", {"-tls1_2"}, true, "TLSv1.2", "AES256-GCM-SHA384"},
        CustomCase{"cipherSuites: ecdhe_rsa-aes_128_cbc_sha", {}, true, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
        CustomCase{"cipherSuites: ecdhe_rsa-aes_128_cbc_sha",
                   {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
                   false,
                   "",
                   ""},
        CustomCase{"cipherSuites: rsa-rc4_128_sha, ecdhe_rsa-3des_ede_cbc_sha", {"-tls1_2"}, false, "", ""},
        CustomCase{"cipherSuites: rsa-rc4_128_sha, ecdhe_rsa-3des_ede_cbc_sha", {}, true, "TLSv1.3", ""}),
    customCaseName);

// Without settings: no finite-field or X448 key exchange, which would cost the listener many times the
// client's work, and no suite without forward secrecy (kRSA offers every static-RSA suite at once).
INSTANTIATE_TEST_SUITE_P(Defaults, CustomSettings,
                         ::testing::Values(CustomCase{"", {"-tls1_3", "-groups", "ffdhe2048"}, false, "", ""},
                                           CustomCase{"", {"-tls1_3", "-groups", "X448:ffdhe8192"}, false, "", ""},
                                           CustomCase{"", {"-tls1_3", "-groups", "P-521"}, true, "TLSv1.3", ""},
                                           CustomCase{"", {"-tls1_2", "-cipher", "kRSA"}, false, "", ""},
                                           CustomCase{"", {"-tls1_2", "-cipher", "AES128-SHA"}, false, "", ""}),
                         customCaseName);

// The listener's order decides for curves and protocols alike. With "h2, http/1.1" a client that
// lists http/1.1 first still gets h2, and one offering spdy/3 and http/1.1 gets the latter.
// Offering spdy/3 alone ends in an alert, whereas offering no ALPN at all is served without a
// protocol. A repeated curve, as in "p384, p384, x25519", is accepted, and an empty nextProtos
// switches ALPN off.
INSTANTIATE_TEST_SUITE_P(
    CurvesAndAlpn, CustomSettings,
    ::testing::Values(
        CustomCase{"curvePreferences: p384", {}, true, "", "", "Server Temp Key: ECDH, secp384r1, 384 bits"},
        CustomCase{"curvePreferences: p384, p384, x25519",
                   {"-groups", "X25519:P-384"},
                   true,
                   "",
                   "",
                   "Server Temp Key: ECDH, secp384r1, 384 bits"},
        CustomCase{"curvePreferences: p384", {"-groups", "X25519:P-256"}, false, "", "", ""},
        CustomCase{"curvePreferences: p521", {"-tls1_2"}, true, "", "", "Server Temp Key: ECDH, secp521r1, 521 bits"},
        CustomCase{"nextProtos: h2, http/1.1", {"-alpn", "http/1.1,h2"}, true, "", "", "ALPN protocol: h2"},
        CustomCase{"nextProtos: h2, http/1.1", {"-alpn", "spdy/3,http/1.1"}, true, "", "", "ALPN protocol: http/1.1"},
        CustomCase{"nextProtos: h2, http/1.1", {"-alpn", "spdy/3"}, false, "", "", "no application protocol"},
        CustomCase{"nextProtos: h2, http/1.1", {}, true, "", "", "No ALPN negotiated"},
        CustomCase{"nextProtos:", {"-alpn", "h2"}, true, "", "", "No ALPN negotiated"}),
    customCaseName);

TEST(TlsListener, VersionsAndSuitesFromGnutls) {
  Tunnel restricted({.custom = "cipherSuites: ecdhe_rsa-aes_128_cbc_sha"});
  ASSERT_TRUE(restricted.started());
  const RunResult gnutls = gnutlsCli(restricted.port(), {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.2"});
  // The whole description is compared, so key exchange, signature, cipher and MAC are checked at
  // once.
  EXPECT_NE(gnutls.out.find("(TLS1.2-X.509)-(ECDHE-SECP256R1)-(RSA-SHA256)-(AES-128-CBC)-(SHA1)"), std::string::npos)
      << shown(gnutls);
  // The same listener must also serve TLS 1.0: the chosen CBC suite exists in that version, and
  // cipherSuites does not raise the minimum version.
  const RunResult gnutls10 = gnutlsCli(restricted.port(), {"--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.0"});
  EXPECT_TRUE(served(gnutls10)) << shown(gnutls10);
}

TEST(TlsListener, AlpnFromGnutls) {
  Tunnel alpn({.custom = "nextProtos: h2, http/1.1"});
  ASSERT_TRUE(alpn.started());
  // The client names http/1.1 first, so h2 in the output can only come from the listener's order.
  const RunResult gnutls = gnutlsCli(alpn.port(), {"--alpn", "http/1.1", "--alpn", "h2"});
  EXPECT_NE(gnutls.out.find("Application protocol: h2"), std::string::npos) << shown(gnutls);
}

// Two connections, the second offering the session of the first: true when it was resumed.
bool resumes(int port, const std::vector<std::string>& extra, const TempDir& dir) {
  const std::string session = dir.file("session.pem");
  // Both connections get the same extra arguments, so version and client certificate agree and
  // cannot be the cause of a refused resumption.
  std::vector<std::string> first{"-sess_out", session}, second{"-sess_in", session};
  first.insert(first.end(), extra.begin(), extra.end());
  second.insert(second.end(), extra.begin(), extra.end());
  // Under TLS 1.3 the session comes in a ticket after the handshake. The client therefore has to
  // keep reading until the listener closes, which sClient makes it do.
  const RunResult made = sClient(port, first);
  EXPECT_TRUE(served(made)) << shown(made);
  const RunResult again = sClient(port, second);
  EXPECT_TRUE(served(again)) << shown(again);
  // Exactly one of the two words must appear. Without this check an output with neither would pass
  // for a session that was not resumed.
  EXPECT_NE(again.out.find("Reused, ") != std::string::npos, again.out.find("New, ") != std::string::npos);
  return again.out.find("Reused, ") != std::string::npos;
}

TEST(TlsListener, SessionResumptionAndTickets) {
  const Pki& p = pki();
  TempDir dir;
  Tunnel plain({});
  ASSERT_TRUE(plain.started());
  EXPECT_TRUE(resumes(plain.port(), {"-tls1_3"}, dir));
  EXPECT_TRUE(resumes(plain.port(), {"-tls1_2"}, dir));
  EXPECT_TRUE(resumes(plain.port(), {"-tls1_2", "-no_ticket"}, dir));  // by session id

  Tunnel off({.custom = "sessionTicketsDisabled: true"});
  ASSERT_TRUE(off.started());
  EXPECT_FALSE(resumes(off.port(), {"-tls1_3"}, dir));
  EXPECT_FALSE(resumes(off.port(), {"-tls1_2"}, dir));
  // The setting covers resumption by session id as well as by ticket: the same arguments resumed
  // on the plain tunnel above.
  EXPECT_FALSE(resumes(off.port(), {"-tls1_2", "-no_ticket"}, dir));
  const RunResult ticketless = sClient(off.port(), {"-tls1_2"});
  // No lifetime hint means that no ticket was handed out at all, which is more than refusing it on
  // its return.
  EXPECT_EQ(ticketless.out.find("TLS session ticket lifetime hint"), std::string::npos) << shown(ticketless);

  // Resumption under client verification needs the tunnel's own session id context.
  Tunnel verified({.clientAuth = "required", .ca = {p.root.cert}});
  ASSERT_TRUE(verified.started());
  const auto leaf = presenting(p.client, p.inter.cert);
  std::vector<std::string> args = leaf;
  // The version goes last so that args.back() can replace it for the second round; an argument
  // added after it would break that.
  args.push_back("-tls1_2");
  EXPECT_TRUE(resumes(verified.port(), args, dir));
  args.back() = "-tls1_3";
  EXPECT_TRUE(resumes(verified.port(), args, dir));

  // A session of one tunnel does not resume on another.
  sClient(plain.port(), {"-tls1_2", "-sess_out", dir.file("other.pem")});
  const RunResult elsewhere = sClient(off.port(), {"-tls1_2", "-sess_in", dir.file("other.pem")});
  EXPECT_TRUE(served(elsewhere));
  EXPECT_NE(elsewhere.out.find("New, "), std::string::npos) << shown(elsewhere);
}

// Lengths of the application-data records the client received, from s_client's message trace.
std::vector<size_t> receivedRecordLengths(const std::string& trace) {
  std::vector<size_t> lengths;
  // "<<<" marks what the client received. A record header has five bytes: type 17 for application
  // data, the version 03 03, and two length bytes, which are the captured groups. Handshake and
  // alert records have other types under TLS 1.2 and are left out.
  const std::regex header("<<< [^\\n]*RecordHeader \\[length 0005\\]\\n +17 03 03 ([0-9a-f]{2}) ([0-9a-f]{2})");
  // The two bytes are joined as one hexadecimal number, high byte first: "40" and "18" give
  // 0x4018, which is 16408, a full record of 16384 bytes plus 24.
  for (std::sregex_iterator it(trace.begin(), trace.end(), header), end; it != end; ++it)
    lengths.push_back(std::stoul((*it)[1].str() + (*it)[2].str(), nullptr, 16));
  return lengths;
}

TEST(TlsListener, RecordSizes) {
  const size_t total = 256 * 1024;
  // total is captured by value, since the function runs on behalf of the backend and not within
  // this scope.
  auto bulk = [total](Conn& conn) { conn.sendAll(randomBytes(total, 7)); };
  // TLS 1.2 with AES-GCM: each record carries 24 bytes beyond its payload.
  const size_t overhead = 24, full = 16384 + overhead;
  // -msg prints the trace that receivedRecordLengths reads. The version is fixed at TLS 1.2
  // because TLS 1.3 also wraps handshake messages and alerts in records of type 17, which would be
  // counted as data.
  const std::vector<std::string> client{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-msg"};

  Tunnel dynamic({}, bulk);
  ASSERT_TRUE(dynamic.started());
  const auto grown = receivedRecordLengths(sClient(dynamic.port(), client).out);
  // 256 KiB would fit into 16 full records, so more than 20 means that smaller ones were sent. It
  // also makes the indexes used below valid.
  ASSERT_GT(grown.size(), 20u);
  EXPECT_LE(grown.front(), 1300u) << "the first record is about one TCP segment";
  EXPECT_LT(grown[0], grown[1]);
  EXPECT_LT(grown[1], grown[2]);
  size_t payload = 0, fullRecords = 0;
  for (size_t length : grown) {
    payload += length - overhead;
    // Adds one for every record of exactly 16408 bytes.
    fullRecords += length == full;
  }
  // The sum has to be exact: taking 24 bytes off each record must leave the 262144 bytes the
  // backend sent.
  EXPECT_EQ(payload, total);
  // After the first 128 KiB another 128 KiB remain, which is eight full records; seven allows for
  // a boundary that does not fall evenly.
  EXPECT_GE(fullRecords, 7u) << "full records once 128 KiB are out";

  Tunnel fixed({.custom = "dynamicRecordSizingDisabled: true"}, bulk);
  ASSERT_TRUE(fixed.started());
  const auto whole = receivedRecordLengths(sClient(fixed.port(), client).out);
  ASSERT_FALSE(whole.empty());
  // With the setting, the very first record is already full, where the dynamic tunnel began with
  // at most 1300 bytes.
  EXPECT_EQ(whole.front(), full);
  size_t fixedPayload = 0;
  for (size_t length : whole) fixedPayload += length - overhead;
  EXPECT_EQ(fixedPayload, total);
  // 262144 / 16384 is 16, so at most 20 records are allowed; the four to spare cover reads that
  // did not fill a record.
  EXPECT_LE(whole.size(), total / 16384 + 4);
}

TEST(TlsListener, HalfCloseAndClosureAlerts) {
  // The client's closure alert reaches the backend as the end of the request; the answer still comes back,
  // followed by the listener's own closure alert.
  Tunnel answering({}, [](Conn& conn) { conn.sendAll("answer to " + conn.readAll()); });
  ASSERT_TRUE(answering.started());
  const RunResult gnutls = gnutlsCli(answering.port(), {}, "question\n");
  // The backend answers after reading to the end of the request, so this text also proves that the
  // client's closure alert was passed on as that end.
  EXPECT_NE(gnutls.out.find("answer to question\n"), std::string::npos) << shown(gnutls);
  EXPECT_NE(gnutls.out.find("Peer has closed the GnuTLS connection"), std::string::npos) << shown(gnutls);

  // A backend that ends first: s_client sees a closure alert, not a bare end of the connection.
  Tunnel greeting({});
  ASSERT_TRUE(greeting.started());
  const RunResult sclient = sClient(greeting.port(), {});
  EXPECT_TRUE(served(sclient));
  EXPECT_NE(sclient.out.find("\nclosed\n"), std::string::npos) << shown(sclient);
}

// Reads to the listener's closure alert, waits, then still sends, then ends with its own alert.
std::string readToAlertThenSend(int port, int version, const std::string& late, std::chrono::milliseconds pause) {
  TlsClient client(port, version, version);
  // The returned text doubles as the error report: every failure yields something other than the
  // backend's data, so the caller's comparison fails and shows the reason.
  if (!client.peer.ready()) return "handshake failed";
  const Received received = client.peer.receiveAll();
  if (received.end != StreamEnd::closureAlert) return "no closure alert after " + received.data;
  std::this_thread::sleep_for(pause);
  if (!client.peer.send(late)) return "write failed after " + received.data;
  client.peer.end(Ending::clean);
  return received.data;
}

TEST(TlsListener, ReadingGoesOnAfterTheListenersClosureAlert) {
  // The longer pause outlasts the time the listener gives its own alert to leave: the connection stays.
  for (auto [version, pause] : {std::pair{TLS1_2_VERSION, 0ms}, std::pair{TLS1_3_VERSION, kCloseNotifyLimit + 500ms}}) {
    // Declared before the tunnel, so it outlives the backend that sets it. Each round has its own,
    // because a promise can be set once.
    std::promise<std::string> backendGot;
    Tunnel tunnel({}, [&backendGot](Conn& conn) {
      conn.sendAll("early\n");
      // Ends the backend's sending direction alone. The listener turns that into its closure
      // alert, while the backend goes on to read what the client sends afterwards.
      conn.shutdownSend();
      backendGot.set_value(conn.readAll());
    });
    ASSERT_TRUE(tunnel.started());
    EXPECT_EQ(readToAlertThenSend(tunnel.port(), version, "late request", pause), "early\n");
    auto got = backendGot.get_future();
    // The wait is bounded, so a late request that is never delivered shows up as a failure here
    // instead of blocking in get().
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), "late request");
  }
}

TEST(TlsListener, BadHandshakesEndOnlyTheirRelay) {
  Tunnel tunnel({.custom = "minVersion: tls1.2"});
  ASSERT_TRUE(tunnel.started());
  {
    // Plain HTTP where a ClientHello is expected. readAll returns once the listener has ended the
    // connection, so the handshake has failed before the test goes on.
    Conn garbage = Conn::dial("127.0.0.1", tunnel.port());
    ASSERT_TRUE(garbage.valid());
    garbage.sendAll("GET / HTTP/1.0\r\n\r\n");
    garbage.readAll();
  }
  {
    // Connects and closes again at the end of the block without sending a byte.
    Conn silent = Conn::dial("127.0.0.1", tunnel.port());
    ASSERT_TRUE(silent.valid());
  }
  EXPECT_FALSE(served(sClient(tunnel.port(), {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"})));
  // An ordinary client after the three bad ones: the same process must still serve it.
  EXPECT_TRUE(served(sClient(tunnel.port(), {})));
  EXPECT_TRUE(tunnel.daemon().running());
  // Failures caused by clients must not be logged as warnings.
  EXPECT_EQ(tunnel.daemon().err().find("WARNING"), std::string::npos) << tunnel.daemon().err();
}

TEST(TlsListener, AFailedHandshakeStillDialsTheBackendThenClosesIt) {
  // Counted up by the backend's serve function and read by the test, hence atomic. It is declared
  // before the tunnel, which holds a reference to it.
  std::atomic<int> ended{0};
  Tunnel tunnel({.clientAuth = "required", .custom = "minVersion: tls1.2", .ca = {pki().root.cert}},
                [&ended](Conn& conn) {
                  Tunnel::greet(conn);
                  // Returns when the daemon closes the backend connection, so ended counts
                  // connections that were really closed and not just accepted.
                  conn.readAll();
                  ++ended;
                });
  ASSERT_TRUE(tunnel.started());
  // A self-signed certificate that the root in the pool did not issue, so "required" refuses it.
  std::vector<std::string> stranger = presenting(pki().stranger);
  stranger.push_back("-tls1_3");
  // A TLS 1.3 client finishes its handshake before its certificate is judged: it learns of the refusal
  // from the alert at its first read, and the backend's greeting never reaches it.
  const struct {
    std::vector<std::string> client;
    std::string sees;
  } refused[] = {
      {{"-tls1_3"}, "alert certificate required"},
      {stranger, "alert bad certificate"},
      {{"-tls1_2"}, ""},
      {{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, ""},
  };
  for (const auto& c : refused) {
    const RunResult result = sClient(tunnel.port(), c.client);
    // The last two rows have an empty text, which find() locates at position 0; for them the
    // missing greeting is the actual check.
    EXPECT_NE(result.err.find(c.sees), std::string::npos) << shown(result);
    EXPECT_FALSE(served(result)) << shown(result);
  }
  {
    Conn garbage = Conn::dial("127.0.0.1", tunnel.port());
    garbage.sendAll("GET / HTTP/1.0\r\n\r\n");
    garbage.readAll();
  }
  // Four refused s_client runs and the plain HTTP connection make five.
  const int clients = static_cast<int>(std::size(refused)) + 1;
  // The client may exit before the daemon has closed the backend side, so the count is waited for
  // and not read at once.
  waitUntil([&] { return ended == clients; });
  // One backend connection for each client, even for those whose handshake failed.
  EXPECT_EQ(tunnel.dialled(), clients);
  EXPECT_EQ(ended.load(), clients) << "every backend connection is closed again";
}

TEST(TlsListener, WritesToAVanishedClientNeverEndTheProcess) {
  // The relay's writes and its closure alert go to clients that have reset their connection.
  Tunnel tunnel({}, [](Conn& conn) { conn.sendAll(kBanner + "\n" + randomBytes(4 << 20, 3)); });
  ASSERT_TRUE(tunnel.started());
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (int i = 0; i < 4; ++i) {
      TlsClient client(tunnel.port(), version, version);
      ASSERT_TRUE(client.peer.ready());
      // Receiving something shows that the relay is under way. With 4 MiB to send, the daemon is
      // likely to have more to write when the reset arrives.
      EXPECT_FALSE(client.peer.receive(100).empty());
      client.peer.end(Ending::reset);
    }
  }
  EXPECT_TRUE(tunnel.daemon().running()) << tunnel.daemon().err();
  // The same daemon must serve a new client after the eight resets; -quiet keeps s_client's
  // session details out of the output.
  EXPECT_TRUE(served(sClient(tunnel.port(), {"-quiet"})));
  EXPECT_TRUE(tunnel.daemon().running()) << tunnel.daemon().err();
}

TEST(TlsListener, InvalidCustomTextEndsTheProcess) {
  TempDir dir;
  const Pki& p = pki();
  // The ports just have to be valid numbers: the process is expected to end on the setting, so no
  // backend is started.
  const std::string config =
      writeConfig(dir, configFor({.certs = {{p.serverRsaChain, p.serverRsa.key}}, .custom = "maxVersion: TLS9"},
                                 freePort(), freePort()));
  const RunResult result = runProgram({.args = {"--foreground", "--mono", "--config", config}});
  // Status 2 and the three texts below belong together: the tunnel, the side whose settings are
  // wrong, and the offending line. They are searched separately because the port in the tunnel's
  // name changes from run to run.
  EXPECT_EQ(result.status, 2) << shown(result);
  EXPECT_NE(result.err.find("Tunnel <127.0.0.1:"), std::string::npos) << shown(result);
  EXPECT_NE(result.err.find(" listen settings is invalid.\n"), std::string::npos) << shown(result);
  EXPECT_NE(result.err.find("Error: Invalid custom setting: \"maxVersion: TLS9\"."), std::string::npos)
      << shown(result);
}

}  // namespace
}  // namespace ferrygate::test
