// SPDX-License-Identifier: BSD-2-Clause
// Backend TLS connections of tunnel/tls_client against openssl s_server and gnutls-serv on loopback.
#include "tls/tls_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/backend_pki.h"
#include "support/case_name.h"
#include "support/environment.h"
#include "support/net.h"
#include "support/tls_peers.h"

namespace ferrygate {
namespace {

// Shared ground for the backend tests: each starts its own server, describes it with tunnel() and
// connects with dial(). Googletest runs the two suite hooks once per suite, and the parameterized
// classes below count as suites of their own, so each suite makes a fresh PKI and pki_ is
// overwritten before its first test.
class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new test::BackendPki(); }
  static void TearDownTestSuite() { delete pki_; }

  static const test::CertFiles& cert(const std::string& name) { return (*pki_)[name]; }

  // A tunnel whose backend is 127.0.0.1:port, with the CA texts of the named certificates.
  static Tunnel tunnel(int port, const std::string& verify, const std::vector<std::string>& cas) {
    Tunnel t;
    t.Listen.Addr = "127.0.0.1";
    // The listen address only completes the Tunnel; these tests use the connect side and never
    // bind it.
    t.Listen.Port = 1;
    t.Connect.Addr = "127.0.0.1";
    t.Connect.Port = port;
    t.Connect.ConnectTLS = true;
    t.Connect.ServerVerify = verify;
    // Both lists exist even when `cas` is empty, so the case without CA files passes a present but
    // empty list, not an absent one.
    t.Connect.CACerts.emplace();
    t.Connect.CADatas.emplace();
    for (const std::string& name : cas) {
      t.Connect.CACerts->push_back(name + ".crt");
      t.Connect.CADatas->push_back({name + ".crt", cert(name).certPem()});
    }
    return t;
  }

  // The tunnel's client context, with its connect-side custom text parsed as the tunnel's start does.
  static std::shared_ptr<ClientTls> prepared(const Tunnel& t) {
    // Custom text that does not parse fails the test here, so a handshake error seen later comes
    // from the context or the peer, not from a misspelt setting.
    CustomSettings custom;
    EXPECT_FALSE(applyCustom(t.Connect.Custom, custom).has_value()) << t.Connect.Custom;
    return prepareClientTls(t, custom, 1);
  }

  static void addClientCert(Tunnel& t, const std::string& name) {
    // The list is absent until the first certificate is added. Later calls append, so certificates
    // keep the order in which a test adds them.
    if (!t.Connect.Certs) t.Connect.Certs.emplace();
    t.Connect.Certs->push_back({name + ".crt", name + ".key", cert(name).certPem(), cert(name).keyPem(), ""});
  }

  static std::vector<std::string> serve(const std::string& leaf, const std::string& chain = "chainA.pem") {
    return pki_->sServer(leaf, chain);
  }

  // What one dial() saw. `ok` means that the handshake passed, not that the line came back: a
  // failed write or read leaves `reply` empty while `ok` stays true. The version and ALPN fields
  // keep their defaults when the handshake fails.
  struct Outcome {
    bool ok = false;
    std::string error;
    std::string reply;
    int version = 0;
    std::string alpn;
  };

  // Dials the tunnel's backend and, when the handshake passed, sends one line through it.
  static Outcome dial(const Tunnel& t, Deadline deadline = {}) {
    auto tls = prepared(t);
    asio::io_context io;
    Outcome outcome;
    // The coroutine reaches its captures through this lambda object, so the lambda must be a named
    // local that lives until io.run() returns. A temporary would be gone at the first suspension.
    auto run = [&]() -> asio::awaitable<void> {
      Result<TlsConnection, DialError> stream = co_await dialTls(*tls, t.Connect.Addr, t.Connect.Port, deadline);
      if (!stream) {
        outcome.error = stream.error().text;
        co_return;
      }
      outcome.ok = true;
      SSL* ssl = stream.value().ssl();
      outcome.version = SSL_version(ssl);
      const unsigned char* alpn = nullptr;
      unsigned alpnLength = 0;
      SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
      // Without a negotiated protocol OpenSSL reports length 0, and `alpn` stays empty.
      outcome.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
      const asio::error_code written = co_await stream.value().writeAll(asio::buffer(std::string_view("ping\n")));
      if (!written) co_await readLine(stream.value(), outcome.reply);
    };
    // An exception is turned into an error text instead of leaving io.run(), so the caller's
    // checks still get an Outcome to judge.
    asio::co_spawn(io, run(), [&](std::exception_ptr e) {
      if (e) outcome.error = "exception";
    });
    // Returns once the coroutine has finished and no work is left, so `outcome` is complete
    // without further waiting.
    io.run();
    return outcome;
  }

  // Reads up to the end of the first line (or the end of the stream) into `line`.
  static asio::awaitable<void> readLine(TlsConnection& connection, std::string& line) {
    // Reads first and waits only on would_block, because TLS may already hold decrypted bytes that
    // the socket would not announce again. Whatever arrives in the same read as the newline is
    // kept, so `line` can run past it; an error or a failed wait leaves what was read so far.
    char buffer[256];
    while (line.find('\n') == std::string::npos) {
      const ReadResult read = connection.tryRead(asio::buffer(buffer));
      if (read.error == asio::error::would_block) {
        const auto [waited] = co_await connection.waitRead();
        if (waited) co_return;
        continue;
      }
      if (read.error) co_return;
      line.append(buffer, read.size);
    }
  }

  // An empty `error` demands a passed handshake and a full round trip. Otherwise the dial must
  // fail with a text that contains `error`, so cases can name just the telling part of a message.
  static void expectOutcome(const Outcome& outcome, const std::string& error) {
    if (error.empty()) {
      EXPECT_TRUE(outcome.ok) << outcome.error;
      // The server sends each line back reversed, so "ping" returns as "gnip"; a plain echo of the
      // client's bytes would not pass.
      EXPECT_EQ(outcome.reply, "gnip\n");
    } else {
      EXPECT_FALSE(outcome.ok);
      EXPECT_NE(outcome.error.find(error), std::string::npos) << outcome.error;
    }
  }

  static test::BackendPki* pki_;
};

test::BackendPki* TlsClientTest::pki_ = nullptr;

struct VerifyCase {
  std::string title;
  std::string leaf;
  std::string addr;
  std::string serverName;
  std::string verify;
  std::vector<std::string> cas;
  std::string error;  // empty: the handshake passes
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// VerifyCase. Failures then show the title instead of raw bytes.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.title; }

class VerifiesChainAndNameOfTheBackend : public TlsClientTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifiesChainAndNameOfTheBackend, Case) {
  const VerifyCase& c = GetParam();
  // The system's trusted roots, for the cases without CA files.
  const test::ScopedEnv roots{{"SSL_CERT_FILE", cert("rootA").cert}};
  // The server start fills in `port`, so it has to come before tunnel() reads it.
  int port = 0;
  auto server = test::startOpensslServer(port, serve(c.leaf));
  Tunnel t = tunnel(port, c.verify, c.cas);
  t.Connect.Addr = c.addr;
  t.Connect.ServerName = c.serverName;
  expectOutcome(dial(t), c.error);
}

// The modes differ in what they forgive. "skip" passes with an expired certificate, a wrong name
// and an unrelated CA all at once, while "Skip" is verified as usual, so the value is
// case-sensitive. "cert" needs a valid chain and name and also a listed certificate among those
// presented: {rootA, leaf} passes, {rootA} alone fails because the root is never sent. Titles hold
// spaces and punctuation, so caseName() turns them into test names.
INSTANTIATE_TEST_SUITE_P(
    TlsClientTest, VerifiesChainAndNameOfTheBackend,
    ::testing::Values(
        VerifyCase{"trusted root", "leaf", "127.0.0.1", "a.test", "", {"rootA"}, ""},
        VerifyCase{"intermediate as anchor", "leaf", "127.0.0.1", "a.test", "", {"interA"}, ""},
        VerifyCase{"address checked against the IP SANs", "leaf", "127.0.0.1", "", "", {"rootA"}, ""},
        VerifyCase{"host name not in the certificate", "leaf", "localhost", "", "", {"rootA"}, "hostname mismatch"},
        VerifyCase{
            "unknown CA", "leaf", "127.0.0.1", "a.test", "", {"rootB"}, "unable to get local issuer certificate"},
        VerifyCase{"wrong name", "leaf", "127.0.0.1", "b.test", "", {"rootA"}, "hostname mismatch"},
        VerifyCase{"expired", "expired", "127.0.0.1", "a.test", "", {"rootA"}, "certificate has expired"},
        VerifyCase{"name only in the subject", "cnOnly", "127.0.0.1", "a.test", "", {"rootA"}, "hostname mismatch"},
        VerifyCase{"address not in the SANs", "noIp", "127.0.0.1", "", "", {"rootA"}, "IP address mismatch"},
        VerifyCase{"skip", "expired", "127.0.0.1", "b.test", "skip", {"rootB"}, ""},
        VerifyCase{"Skip verifies", "leaf", "127.0.0.1", "a.test", "Skip", {"rootB"}, "unable to get local issuer"},
        VerifyCase{"no CA files: the system roots", "leaf", "127.0.0.1", "a.test", "", {}, ""},
        VerifyCase{"pinned leaf", "leaf", "127.0.0.1", "a.test", "cert", {"rootA", "leaf"}, ""},
        VerifyCase{"pinned intermediate", "leaf", "127.0.0.1", "a.test", "cert", {"rootA", "interA"}, ""},
        VerifyCase{"pin on a root never presented",
                   "leaf",
                   "127.0.0.1",
                   "a.test",
                   "cert",
                   {"rootA"},
                   "Failed to verify server certificate"},
        VerifyCase{
            "unrelated pin", "leaf", "127.0.0.1", "a.test", "cert", {"rootA", "rootB"}, "Failed to verify server"},
        VerifyCase{"pinned leaf with the wrong name",
                   "leaf",
                   "127.0.0.1",
                   "b.test",
                   "cert",
                   {"rootA", "leaf"},
                   "hostname mismatch"},
        VerifyCase{
            "cert without CA files", "leaf", "127.0.0.1", "a.test", "cert", {}, "Failed to verify server certificate"}),
    [](const ::testing::TestParamInfo<VerifyCase>& p) { return test::caseName(p.param.title); });

// A pin counts only if it belongs to the verified chain. The server sends a chain with an extra
// certificate, and listing rootB must not be enough; adding interA, which links the leaf to rootA,
// makes the same server acceptable.
TEST_F(TlsClientTest, AnAppendedCertificateNeverMatchesAPin) {
  int port = 0;
  auto server = test::startOpensslServer(port, serve("leaf", "appended.pem"));
  Tunnel t = tunnel(port, "cert", {"rootA", "rootB"});
  t.Connect.ServerName = "a.test";
  const Outcome outcome = dial(t);
  EXPECT_FALSE(outcome.ok);
  // Compared in full, unlike the table above, so the prefix with address and port is fixed here
  // too.
  EXPECT_EQ(outcome.error, "dial tls 127.0.0.1:" + std::to_string(port) + ": Failed to verify server certificate");
  // The same chain passes when a certificate of the verified chain is pinned.
  Tunnel pinned = tunnel(port, "cert", {"rootA", "rootB", "interA"});
  pinned.Connect.ServerName = "a.test";
  expectOutcome(dial(pinned), "");
}

TEST_F(TlsClientTest, SendsTheServerNameUnlessItIsAnAddress) {
  struct Case {
    std::string serverName;
    std::string sni;  // empty: none sent
  };
  for (const Case& c : std::vector<Case>{{"a.test", "a.test"}, {"", ""}, {"::1", ""}}) {
    SCOPED_TRACE(c.serverName);
    const int port = test::freePort();
    auto server = test::startGnutlsServer(port, pki_->gnutlsServ("leaf"));
    Tunnel t = tunnel(port, "", {"rootA"});
    t.Connect.ServerName = c.serverName;
    const Outcome outcome = dial(t);
    EXPECT_TRUE(outcome.ok) << outcome.error << server->err();
    // The server is stopped before its output is searched; otherwise a missing line might only be
    // a line not yet written.
    server->stop();
    if (c.sni.empty()) {
      EXPECT_EQ(server->out().find("Given server name"), std::string::npos) << server->out();
    } else {
      EXPECT_NE(server->out().find("Given server name[1]: " + c.sni), std::string::npos) << server->out();
    }
  }
}

// Both client certificates are added in the same order each time, and only the CA named by the
// server changes. In the rootB run a client that simply sent its first certificate would present
// clientA and fail.
TEST_F(TlsClientTest, ChoosesTheClientCertificateByTheServersCANames) {
  struct Case {
    std::string named;     // the CA the server names
    std::string expected;  // the subject it sees
  };
  for (const Case& c : std::vector<Case>{{"rootB", "CN=clientB"}, {"rootA", "CN=clientA"}}) {
    SCOPED_TRACE(c.named);
    const int port = test::freePort();
    std::vector<std::string> args = pki_->gnutlsServ("leaf");
    args.insert(args.end(), {"--require-client-cert", "--verify-client-cert", "--x509cafile", cert(c.named).cert});
    auto server = test::startGnutlsServer(port, args);
    Tunnel t = tunnel(port, "", {"rootA"});
    addClientCert(t, "clientA");
    addClientCert(t, "clientB");
    const Outcome outcome = dial(t);
    EXPECT_TRUE(outcome.ok) << outcome.error;
    server->stop();
    EXPECT_NE(server->out().find(c.expected), std::string::npos) << server->out();
  }
}

// Nothing is dialled, so port 1 needs no listener; the test looks only at what preparing the
// context kept and reported.
TEST_F(TlsClientTest, LeavesOutAClientCertificateThatFailsToLoadAndKeepsItsWarning) {
  Tunnel t = tunnel(1, "", {"rootA"});
  addClientCert(t, "clientA");
  (*t.Connect.Certs)[0].KeyPem = cert("clientB").keyPem();  // not the leaf's key
  addClientCert(t, "clientB");
  t.Connect.CACerts->push_back("empty.crt");
  t.Connect.CADatas->push_back({"empty.crt", "no certificate here"});
  auto tls = prepared(t);
  // clientB is what remains. The size checks are ASSERTs because the lines below index into the
  // warnings.
  ASSERT_EQ(tls->workers.at(0).certs.size(), 1u);
  ASSERT_EQ(tls->warnings.size(), 2u);
  EXPECT_EQ(tls->warnings[0].format, "Failed to load client certificate and private key: %s - %d.");
  EXPECT_EQ(std::get<std::string>(tls->warnings[0].args[0].value), t.Name());
  // The position of the failing pair in the tunnel's list, counted from 0.
  EXPECT_EQ(std::get<int64_t>(tls->warnings[0].args[1].value), 0);
  EXPECT_TRUE(tls->warnings[0].error);
  // The spelling is that of the message itself and must match it exactly.
  EXPECT_EQ(tls->warnings[1].format, "Falied to load CA certificate file: %s.");
  EXPECT_EQ(std::get<std::string>(tls->warnings[1].args[0].value), "empty.crt");
  // The certificate warning carries an error and the CA warning does not.
  EXPECT_FALSE(tls->warnings[1].error);
}

// The CA text without a certificate would give a warning if it were parsed, as in the test above,
// so an empty list of warnings shows that "skip" never looked at it.
TEST_F(TlsClientTest, SkipBuildsNoPool) {
  Tunnel t = tunnel(1, "skip", {"rootA"});
  t.Connect.CADatas->push_back({"empty.crt", "no certificate here"});
  EXPECT_TRUE(prepared(t)->warnings.empty());
}

// `serverArgs` are appended to the usual server arguments. `version` and `selected` are compared
// only when the handshake passes, so failing cases put 0 and an empty text there.
struct OfferCase {
  std::string custom;
  std::vector<std::string> serverArgs;
  std::string error;  // empty: passes
  int version;
  std::string trace;     // in the server's trace of the client hello
  std::string selected;  // the protocol the server chose by its own order
};

void PrintTo(const OfferCase& c, std::ostream* os) { *os << '"' << c.custom << '"'; }

class OffersALPNInOrderAndHonoursVersionLimits : public TlsClientTest,
                                                 public ::testing::WithParamInterface<OfferCase> {};

TEST_P(OffersALPNInOrderAndHonoursVersionLimits, Case) {
  const OfferCase& c = GetParam();
  int port = 0;
  std::vector<std::string> args = serve("leaf");
  args.insert(args.end(), c.serverArgs.begin(), c.serverArgs.end());
  auto server = test::startOpensslServer(port, args);
  Tunnel t = tunnel(port, "", {"rootA"});
  t.Connect.Custom = c.custom;
  const Outcome outcome = dial(t);
  expectOutcome(outcome, c.error);
  if (c.error.empty()) {
    EXPECT_EQ(outcome.version, c.version);
    EXPECT_EQ(outcome.alpn, c.selected);
  }
  // Stopped first so that the trace searched below is complete.
  server->stop();
  if (!c.trace.empty()) {
    EXPECT_NE(server->out().find(c.trace), std::string::npos) << server->out();
  }
}

// The first case tells the two orders apart: the client offers h2 before http/1.1, which the trace
// must show, while the server prefers http/1.1 and selects that. The failing cases hold the server
// to a version below the client's minimum.
INSTANTIATE_TEST_SUITE_P(TlsClientTest, OffersALPNInOrderAndHonoursVersionLimits,
                         ::testing::Values(OfferCase{"nextProtos: h2, http/1.1",
                                                     {"-alpn", "http/1.1,h2"},
                                                     "",
                                                     TLS1_3_VERSION,
                                                     "          h2\n          http/1.1\n",
                                                     "http/1.1"},
                                           OfferCase{"maxVersion: tls1.2", {}, "", TLS1_2_VERSION, "", ""},
                                           OfferCase{"minVersion: tls1.3", {"-tls1_2"}, "protocol version", 0, "", ""},
                                           // TLS 1.2 at least by default.
                                           OfferCase{"", {"-tls1_1"}, "protocol version", 0, "", ""}),
                         [](const ::testing::TestParamInfo<OfferCase>& p) {
                           // Empty custom text would give the case no readable name, hence
                           // "default".
                           return test::caseName(p.index, p.param.custom.empty() ? "default" : p.param.custom);
                         });

// The second dial matters most, since only then could the client have a ticket from the first. The
// server is held to TLS 1.2, where tickets travel in the session_ticket extension. The check that
// the trace exists comes first, because searching an empty output would also find no ticket.
TEST_F(TlsClientTest, NeverOffersASessionTicket) {
  int port = 0;
  std::vector<std::string> args = serve("leaf");
  args.push_back("-tls1_2");
  auto server = test::startOpensslServer(port, args);
  Tunnel t = tunnel(port, "", {"rootA"});
  expectOutcome(dial(t), "");
  expectOutcome(dial(t), "");
  server->stop();
  EXPECT_NE(server->out().find("extension_type=supported_groups"), std::string::npos);  // the trace is there
  EXPECT_EQ(server->out().find("session_ticket"), std::string::npos);
}

// ALPN gives each protocol name a one-byte length, so a name must have 1 to 255 bytes: the empty
// names and the one of 256 cannot be written. The texts themselves parse, as prepared() checks, so
// the failure appears in the dial.
TEST_F(TlsClientTest, AnALPNListThatCannotBeSentFailsEveryHandshake) {
  for (const std::string& custom :
       std::vector<std::string>{"nextProtos:", "nextProtos: h2,,", "nextProtos: " + std::string(256, 'x')}) {
    int port = 0;
    auto server = test::startOpensslServer(port, serve("leaf"));
    Tunnel t = tunnel(port, "", {"rootA"});
    t.Connect.Custom = custom;
    const Outcome outcome = dial(t);
    EXPECT_FALSE(outcome.ok);
    // rfind with position 0 matches at the start only; the reason after the prefix is left open.
    EXPECT_EQ(outcome.error.rfind("dial tls 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << outcome.error;
  }
}

// The peer accepts the TCP connection but never writes or closes, so connecting succeeds and only
// the handshake hangs. The accept runs on its own context and thread because dial() blocks this
// one. `accepted` lives to the end of the test, so the client sees no early end of stream.
TEST_F(TlsClientTest, AHandshakeThatNeverAnswersEndsAtTheDeadline) {
  asio::io_context io;
  Tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  Tcp::socket accepted(io);
  silent.async_accept(accepted, [](asio::error_code) {});
  Tunnel t = tunnel(silent.local_endpoint().port(), "", {"rootA"});
  std::thread peer([&] { io.run_for(std::chrono::seconds(10)); });
  const Outcome outcome = dial(t, Deadline{Clock::now() + std::chrono::milliseconds(300)});
  // Without the stop, an accept that never completed would keep join() waiting for up to the 10
  // seconds of run_for.
  io.stop();
  peer.join();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "dial tls 127.0.0.1:" + std::to_string(t.Connect.Port) + ": i/o timeout");
}

}  // namespace
}  // namespace ferrygate
