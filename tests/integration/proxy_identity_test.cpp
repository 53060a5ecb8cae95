// SPDX-License-Identifier: BSD-2-Clause
// The client certificate's facts in the v2 PROXY header ("proxy-tlvs") through the built binary: read back by
// a backend that decodes the header, from openssl s_client and gnutls-cli clients, on new and resumed
// sessions; a header over the size limit, not sent and counted; the fields added and removed by reloads
// under load; a relay that drains; and haproxy taking the larger header.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_header.h"
#include "support/case_name.h"
#include "support/certs.h"
#include "support/daemon.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/proxy_peers.h"
#include "support/reload_peer.h"
#include "support/stream_peer.h"
#include "support/tls_peers.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// The backend's answer opens with kAnswer; it is kNoFacts for a connection whose header carried no facts of
// the certificate.
const std::string kAnswer = "answer: ";
const std::string kNoFacts = "#end";

std::string hex(std::string_view bytes) {
  std::string out;
  char digits[3];
  for (const char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
    out += digits;
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The SHA-256 fingerprint of a certificate file as the openssl CLI gives it, in lower-case hex.
std::string fingerprintOf(const CertFiles& cert) {
  const std::string line = openssl({"x509", "-in", cert.cert, "-noout", "-fingerprint", "-sha256"});
  std::string out;
  for (const char c : line.substr(line.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
  return out;
}

// A root, the listener's certificate, a client certificate with two names of each kind, and one with names
// enough to take the header past its limit.
struct Pki {
  TempDir dir;
  CertFiles root, server, client, crowded;
  std::string fingerprint;  // the client certificate's

  Pki() {
    CertMaker make(dir);
    root = make.selfSigned("root", {.commonName = "Identity Root", .ca = true});
    server = make.issue(
        "server", {.commonName = "localhost", .dnsNames = {"localhost"}, .extendedKeyUsages = {"serverAuth"}}, root);
    client = make.issue("client",
                        {.commonName = "web one",
                         .dnsNames = {"web.example.org", "Web2.Example.Org"},
                         .extendedKeyUsages = {"clientAuth"},
                         .uris = {"spiffe://example.org/web", "urn:example:web"}},
                        root);
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i)
      names.push_back("n" + std::to_string(i) + std::string(58, static_cast<char>('a' + i % 26)) + "." +
                      std::string(40, 'x') + ".test");
    names.push_back("web.example.org");
    crowded =
        make.issue("crowded", {.commonName = "crowded", .dnsNames = names, .extendedKeyUsages = {"clientAuth"}}, root);
    fingerprint = fingerprintOf(client);
  }
};

const Pki& pki() {
  static const Pki made;
  return made;
}

const std::vector<std::string> kAllow{"cn:nobody", "uri:spiffe://example.org/web", "dns:web.example.org"};
const std::vector<std::string> kEveryField{"uri-san", "dns-san", "sha256", "cert", "allow-rule"};

// The facts of the header the tunnel sent, read with the type numbers the documentation gives, as
// "uri=.. dns=.. sha256=<hex> cert=<hex of its SHA-256> rule=.. #end" in the order sent; a TLV of any type but
// ALPN, authority and SSL that is none of them shows as "type=<n>".
std::string describeFacts(Conn& conn) {
  const std::optional<ProxyHeader> header = readProxyV2Header(conn);
  if (!header) return "<no header>";
  std::string out;
  for (const ProxyTlv& tlv : header->tlvs) {
    switch (tlv.type) {
      case 0x01:
      case 0x02:
      case 0x20: break;
      case 0xE0: out += "uri=" + tlv.value + " "; break;
      case 0xE1: out += "dns=" + tlv.value + " "; break;
      case 0xE2: out += "sha256=" + hex(tlv.value) + " "; break;
      case 0xE3: out += "cert=" + sha256Hex(tlv.value) + " "; break;
      case 0xE4: out += "rule=" + tlv.value + " "; break;
      default: out += "type=" + std::to_string(tlv.type) + " ";
    }
  }
  return out + kNoFacts;
}

void answerFacts(Conn& conn) { conn.sendAll(kAnswer + describeFacts(conn)); }

// A TLS listener on `port` demanding a certificate of the PKI, judged by kAllow, sending a v2 header with
// `fields` ("proxy-tlvs"; null: no key) to 127.0.0.1:backendPort.
Json identityTunnel(int port, int backendPort, const Json& fields) {
  Json listen = endpointJson(port);
  listen["certs"] = Json::array({certJson(pki().server.cert, pki().server.key)});
  listen["client-auth"] = "required";
  listen["ca"] = Json::array({pki().root.cert});
  listen["allow"] = kAllow;
  Json connect = endpointJson(backendPort);
  connect["timeout"] = 5;
  connect["proxy-protocol"] = "v2";
  if (!fields.is_null()) connect["proxy-tlvs"] = fields;
  return tunnelJson(listen, connect);
}

RunResult sClient(int port, const CertFiles& cert, const std::vector<std::string>& extra) {
  std::vector<std::string> args{"s_client",    "-connect", "127.0.0.1:" + std::to_string(port),
                                "-servername", "a.test",   "-ign_eof",
                                "-cert",       cert.cert,  "-key",
                                cert.key};
  args.insert(args.end(), extra.begin(), extra.end());
  return runProgram({.args = args, .program = peerProgram("openssl"), .stdinText = "", .timeout = 15s});
}

RunResult gnutlsCli(int port, const CertFiles& cert) {
  return runProgram({.args = {"-p", std::to_string(port), "127.0.0.1", "--insecure", "--x509certfile", cert.cert,
                              "--x509keyfile", cert.key},
                     .program = peerProgram("gnutls-cli"),
                     .stdinText = "",
                     .timeout = 15s});
}

// The backend's answer in a client program's output, without kAnswer.
std::string answerIn(const std::string& out) {
  const size_t begin = out.rfind(kAnswer);
  const size_t end = out.find(kNoFacts, begin);
  if (begin == std::string::npos || end == std::string::npos) return "<no answer>";
  return out.substr(begin + kAnswer.size(), end + kNoFacts.size() - begin - kAnswer.size());
}

// The answer for the client certificate with every field, "%fp" standing for its fingerprint.
std::string withFingerprint(std::string text) {
  for (size_t at; (at = text.find("%fp")) != std::string::npos;) text.replace(at, 3, pki().fingerprint);
  return text;
}

const std::string kEveryFact =
    "uri=spiffe://example.org/web uri=urn:example:web dns=web.example.org dns=Web2.Example.Org sha256=%fp "
    "cert=%fp rule=uri:spiffe://example.org/web #end";

struct FieldCase {
  const char* name;
  Json fields;
  std::string facts;  // as describeFacts gives them, "%fp" for the fingerprint
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class ProxyIdentityFields : public testing::TestWithParam<FieldCase> {};

TEST_P(ProxyIdentityFields, ReadBackByTheBackend) {
  Server backend(answerFacts);
  const int port = freePort();
  Daemon daemon(configJson({identityTunnel(port, backend.port(), GetParam().fields)}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const std::string expected = withFingerprint(GetParam().facts);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    const RunResult result = sClient(port, pki().client, {version});
    EXPECT_EQ(answerIn(result.out), expected) << version << "\n" << result.err << daemon.err();
  }
  const RunResult gnutls = gnutlsCli(port, pki().client);
  EXPECT_EQ(answerIn(gnutls.out), expected) << gnutls.err << daemon.err();
  EXPECT_EQ(count(daemon.err(), "WARNING"), 0u) << daemon.err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyIdentityFields,
    testing::Values(FieldCase{"WithoutTheKey", nullptr, kNoFacts}, FieldCase{"EmptyList", Json::array(), kNoFacts},
                    FieldCase{"UriNames", {"uri-san"}, "uri=spiffe://example.org/web uri=urn:example:web #end"},
                    FieldCase{"DnsNamesAsWritten", {"dns-san"}, "dns=web.example.org dns=Web2.Example.Org #end"},
                    FieldCase{"Digest", {"sha256"}, "sha256=%fp #end"},
                    FieldCase{"Certificate", {"cert"}, "cert=%fp #end"},
                    FieldCase{"FirstMatchingRule", {"allow-rule"}, "rule=uri:spiffe://example.org/web #end"},
                    FieldCase{"EveryFieldInTheOrderOfTheTypes",
                              {"allow-rule", "cert", "sha256", "dns-san", "uri-san", "cert"},
                              kEveryFact}),
    ByCaseName());

// A certificate the listener asked for but did not check passes on none of its facts: a backend could take
// them for proven ones.
TEST(ProxyIdentity, NoFactsOfAnUncheckedCertificate) {
  Server backend(answerFacts);
  const int port = freePort();
  Json tunnel = identityTunnel(port, backend.port(), {"uri-san", "dns-san", "sha256", "cert"});
  tunnel["listen"]["client-auth"] = "request";
  tunnel["listen"].erase("allow");
  Daemon daemon(configJson({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const RunResult result = sClient(port, pki().client, {"-tls1_3"});
  EXPECT_EQ(answerIn(result.out), kNoFacts) << result.err << daemon.err();
}

bool resumed(const RunResult& result) { return result.out.find("Reused, ") != std::string::npos; }

class ProxyIdentitySessions : public testing::TestWithParam<std::string> {};

// A resumed session has no certificate exchange, but the certificate is the session's: its facts go out
// again.
TEST_P(ProxyIdentitySessions, ResumedSessionsCarryTheFacts) {
  Server backend(answerFacts);
  const int port = freePort();
  Daemon daemon(configJson({identityTunnel(port, backend.port(), kEveryField)}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const TempDir files;
  const std::string session = files.file("session.pem");
  const RunResult first = sClient(port, pki().client, {GetParam(), "-sess_out", session});
  EXPECT_FALSE(resumed(first)) << first.out;
  EXPECT_EQ(answerIn(first.out), withFingerprint(kEveryFact)) << first.err << daemon.err();
  const RunResult again = sClient(port, pki().client, {GetParam(), "-sess_in", session});
  EXPECT_TRUE(resumed(again)) << again.out;
  EXPECT_EQ(answerIn(again.out), withFingerprint(kEveryFact)) << again.err << daemon.err();
}

std::string versionName(const testing::TestParamInfo<std::string>& version) { return caseName(version.param); }

INSTANTIATE_TEST_SUITE_P(Versions, ProxyIdentitySessions, testing::Values("-tls1_2", "-tls1_3"), versionName);

// Behind a route, the fields go out from the route's own connect side, and the admitting rule is the
// route's when it has rules of its own.
TEST(ProxyIdentity, ARoutesHeaderNamesTheRouteRuleThatAdmitted) {
  Server fallback(answerFacts);
  Server routed(answerFacts);
  const int port = freePort();
  Json tunnel = identityTunnel(port, fallback.port(), {"allow-rule"});
  Json connect = endpointJson(routed.port());
  connect["proxy-protocol"] = "v2";
  connect["proxy-tlvs"] = {"allow-rule", "uri-san"};
  tunnel["routes"] = Json::array(
      {Json{{"name", "web"}, {"sni", {"web.test"}}, {"allow", {"dns:web.example.org"}}, {"connect", connect}}});
  Daemon daemon(configJson({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const RunResult viaRoute = sClient(port, pki().client, {"-tls1_3", "-servername", "web.test"});
  EXPECT_EQ(answerIn(viaRoute.out), "uri=spiffe://example.org/web uri=urn:example:web rule=dns:web.example.org #end")
      << viaRoute.err << daemon.err();
  const RunResult viaDefault = sClient(port, pki().client, {"-tls1_3"});
  EXPECT_EQ(answerIn(viaDefault.out), "rule=uri:spiffe://example.org/web #end") << viaDefault.err << daemon.err();
}

// A TLS client context of the test's own presenting `cert`.
SslContext presenting(const CertFiles& cert) {
  SslContext context = testClientContext();
  SSL_CTX_use_certificate_chain_file(context.get(), cert.cert.c_str());
  SSL_CTX_use_PrivateKey_file(context.get(), cert.key.c_str(), SSL_FILETYPE_PEM);
  return context;
}

// The backend's answer over one TLS connection to 127.0.0.1:port, as answerIn gives it.
std::string factsOverTls(int port, SSL_CTX* context) {
  Conn conn = Conn::dial("127.0.0.1", port);
  if (!conn.valid()) return "<no connection>";
  StreamPeer peer(conn, context, false);
  if (!peer.ready()) return "<no handshake>";
  return answerIn(peer.receiveAll().data);
}

// A header over the limit is not sent: the client is closed, the warning names the tunnel and the size, and
// the connection counts as a failed dial. The same certificate passes where the fields chosen are small.
TEST(ProxyIdentity, HeaderOverTheLimitIsNotSent) {
  Server backend(answerFacts);
  const int crowdedPort = freePort(), digestPort = freePort();
  Metered metered({identityTunnel(crowdedPort, backend.port(), {"dns-san"}),
                   identityTunnel(digestPort, backend.port(), {"sha256"})});
  ASSERT_TRUE(metered.daemon.started()) << metered.daemon.err();
  const SslContext crowded = presenting(pki().crowded);

  EXPECT_EQ(factsOverTls(crowdedPort, crowded.get()), "<no answer>");
  ASSERT_TRUE(metered.daemon.waitForReports("Failed to send PROXY header to backend server", 1))
      << metered.daemon.err();
  const std::string label = tunnelLabel(crowdedPort, backend.port());
  EXPECT_EQ(count(metered.daemon.err(), "WARNING: Failed to send PROXY header to backend server: " + label +
                                            ".\n         Error: PROXY header of "),
            1u)
      << metered.daemon.err();
  EXPECT_EQ(count(metered.daemon.err(), " bytes, over the limit of 4096.\n"), 1u) << metered.daemon.err();
  EXPECT_TRUE(metered.reaches(series("backend_dial_failures_total", label, "reason=\"other\""), 1)) << metered.page();

  EXPECT_EQ(factsOverTls(digestPort, crowded.get()).substr(0, 7), "sha256=");
  EXPECT_TRUE(metered.reaches(
      series("backend_dial_failures_total", tunnelLabel(digestPort, backend.port()), "reason=\"other\""), 0))
      << metered.page();
  EXPECT_EQ(count(metered.daemon.err(), "WARNING"), 1u) << metered.daemon.err();
}

// Reloads add and remove the key while clients keep connecting: every connection is served, each with the
// header of the settings it was accepted with, and each setting is seen after its reload.
TEST(ProxyIdentity, ReloadUnderLoadAddsAndRemovesTheFields) {
  Server backend(answerFacts);
  const int port = freePort();
  const auto config = [&](bool withFields) {
    return configJson({identityTunnel(port, backend.port(), withFields ? Json(kEveryField) : Json())});
  };
  Daemon daemon(config(false));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const SslContext context = presenting(pki().client);
  const std::string every = withFingerprint(kEveryFact);

  const int kClients = 8;
  const int kReloads = 6;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, withFacts{0}, withoutFacts{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // Bounded by the reloads below; the cap stops a client even if they never come.
      for (int round = 0; round < 3000 && !done; ++round) {
        const std::string facts = factsOverTls(port, context.get());
        if (facts == every) ++withFacts;
        else if (facts == kNoFacts) ++withoutFacts;
        else ++failures;
      }
    });
  }
  for (int i = 1; i <= kReloads; ++i) {
    const bool adding = i % 2 == 1;
    writeConfig(daemon.dir(), config(adding));
    ASSERT_TRUE(reloadAndWait(daemon, static_cast<size_t>(i))) << daemon.err();
    std::atomic<int>& nowSeen = adding ? withFacts : withoutFacts;
    const int before = nowSeen;
    EXPECT_TRUE(waitUntil([&] { return nowSeen > before + kClients; })) << "reload " << i;
  }
  done = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures, 0) << "of " << withFacts + withoutFacts + failures;
  EXPECT_EQ(count(daemon.err(), kReloaded), static_cast<size_t>(kReloads)) << daemon.err();
  EXPECT_EQ(count(daemon.err(), "WARNING"), 0u) << daemon.err();
}

// A relay whose header carried the facts finishes within the drain limit after a termination signal.
TEST(ProxyIdentity, DrainLetsARelayWithTheFactsFinish) {
  Server backend([](Conn& conn) {
    conn.sendAll(kAnswer + describeFacts(conn));
    conn.sendAll(conn.readAll());
  });
  const int port = freePort();
  Json config = configJson({identityTunnel(port, backend.port(), kEveryField)});
  config["drain-timeout"] = 10;
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const SslContext context = presenting(pki().client);
  Conn conn = Conn::dial("127.0.0.1", port);
  StreamPeer peer(conn, context.get(), false);
  ASSERT_TRUE(peer.ready());
  const std::string every = kAnswer + withFingerprint(kEveryFact);
  EXPECT_EQ(peer.receive(every.size()), every);

  ::kill(daemon.child().pid(), SIGTERM);
  EXPECT_TRUE(waitUntil([&] { return !Conn::dial("127.0.0.1", port).valid(); }));
  ASSERT_TRUE(peer.send("after the signal"));
  peer.end(Ending::clean);
  EXPECT_EQ(peer.receiveAll().data, "after the signal");
  EXPECT_EQ(daemon.child().wait(15s), std::optional<int>(0));
}

// haproxy takes the header with every field, the whole certificate among them, and reads its addresses and
// authority (its 2.6 has no fetch for the application types: fc_pp_tlv came later).
TEST(ProxyIdentity, HaproxyTakesTheLargerHeader) {
  if (!havePeer("haproxy")) GTEST_SKIP() << "haproxy is not installed (scripts/install-deps installs it)";
  const TempDir dir;
  Server greeter([](Conn& conn) { conn.sendAll(kAnswer + "greeted #end"); });
  const int haproxyPort = freePort();
  std::unique_ptr<Child> haproxy =
      startHaproxyBehind(dir, haproxyPort, greeter.port(), "pp %[fc_rcvd_proxy] %[src] %[fc_pp_authority]");
  const int port = freePort();
  Daemon daemon(configJson({identityTunnel(port, haproxyPort, kEveryField)}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  const RunResult result = sClient(port, pki().client, {"-tls1_3"});
  EXPECT_EQ(answerIn(result.out), "greeted #end") << result.err << haproxy->out() << haproxy->err();
  EXPECT_TRUE(haproxy->waitForStdout("pp 1 127.0.0.1 a.test\n")) << haproxy->out() << haproxy->err();
  EXPECT_EQ(count(daemon.err(), "WARNING"), 0u) << daemon.err();
}

}  // namespace
}  // namespace ferrygate::test
