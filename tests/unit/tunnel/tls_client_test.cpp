// Backend TLS handshakes of tunnel/tls_client against openssl s_server and gnutls-serv on loopback.
#include "tunnel/tls_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/experimental/as_tuple.hpp>

#include "support/tls_peers.h"

namespace ferrygate {
namespace {

using asio::ip::tcp;
using test::CertSpec;

// The certificates are made once and shared by the static helpers. A test describes the client
// side with tunnel(), starts a peer with the arguments from serve(), and passes the tunnel to
// dial() for an Outcome.
class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    pki_ = new test::Pki(dir_->path());
    const std::string serverSan = "DNS:a.test,IP:127.0.0.1,IP:::1";
    // Signing needs the issuer's key, so each issuer stands ahead of the certificates that name
    // it: rootA, interA, then leaf.
    for (const CertSpec& spec : std::vector<CertSpec>{
             {.name = "rootA", .ca = true},
             {.name = "interA", .issuer = "rootA", .ca = true},
             {.name = "leaf", .issuer = "interA", .san = serverSan, .eku = "serverAuth"},
             {.name = "expired", .issuer = "interA", .san = serverSan, .eku = "serverAuth", .days = -1},
             {.name = "a.test", .issuer = "interA", .eku = "serverAuth"},  // the name only in the subject
             {.name = "noip", .issuer = "interA", .san = "DNS:a.test", .eku = "serverAuth"},
             {.name = "rootB", .ca = true},
             {.name = "clientA", .issuer = "rootA", .eku = "clientAuth"},
             {.name = "clientB", .issuer = "rootB", .eku = "clientAuth"},
         }) {
      ASSERT_TRUE(pki_->make(spec));
    }
    pki_->bundle("chainA.pem", {"interA"});
    pki_->bundle("appended.pem", {"interA", "rootB"});
  }
  static void TearDownTestSuite() {
    // pki_ was built on the path of dir_, so it goes first.
    delete pki_;
    delete dir_;
  }

  // A tunnel whose backend is 127.0.0.1:port, with the CA texts of the named certificates.
  static Tunnel tunnel(int port, const std::string& verify, const std::vector<std::string>& cas) {
    Tunnel t;
    t.Listen.Addr = "127.0.0.1";
    t.Listen.Port = 1;
    t.Connect.Addr = "127.0.0.1";
    t.Connect.Port = port;
    t.Connect.ConnectTLS = true;
    t.Connect.ServerVerify = verify;
    // Both lists are engaged before the loop pushes into them, so a call without names leaves them
    // present but empty, the form the "empty pool" case uses.
    t.Connect.CACerts.emplace();
    t.Connect.CADatas.emplace();
    for (const std::string& name : cas) {
      t.Connect.CACerts->push_back(name + ".pem");
      t.Connect.CADatas->push_back({name + ".pem", pki_->cert(name)});
    }
    return t;
  }

  // With the default chain the server sends interA beside the leaf, so a client holding only rootA
  // can still build the path leaf, interA, rootA. Under -rev, s_server answers each line with its
  // characters reversed.
  static std::vector<std::string> serve(const std::string& leaf, const std::string& chain = "chainA.pem") {
    return {"-cert", pki_->certPath(leaf), "-key", pki_->keyPath(leaf), "-cert_chain", dir_->file(chain),
            "-rev", "-trace"};
  }

  // ok speaks for the handshake alone; an exchange that fails afterwards shows only in reply.
  struct Outcome {
    bool ok = false;
    std::string error;
    std::string reply;
  };

  // Dials the tunnel's backend, runs the handshake and, when it passed, one line through the backend.
  static Outcome dial(const Tunnel& t, Deadline deadline = std::nullopt) {
    auto built = buildBackendTLS(t);
    if (!built) return {false, built.error().text, {}};
    asio::io_context io;
    Outcome outcome;
    // run stays a named local because the coroutine reaches its captures through the lambda
    // object, which must outlive every suspension.
    auto run = [&]() -> asio::awaitable<void> {
      constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
      tcp::socket socket(io);
      auto [ec] = co_await socket.async_connect(
          {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(t.Connect.Port)}, tuple);
      if (ec) {
        outcome.error = "connect: " + ec.message();
        co_return;
      }
      auto stream = co_await handshakeBackend(std::move(socket), *built.value(), deadline);
      if (!stream) {
        outcome.error = stream.error().text;
        co_return;
      }
      outcome.ok = true;
      // The temporary string lives until the whole co_await expression ends, which keeps the
      // buffer valid during the write.
      co_await asio::async_write(*stream.value(), asio::buffer(std::string("ping\n")), tuple);
      auto [readError, n] =
          co_await asio::async_read_until(*stream.value(), asio::dynamic_buffer(outcome.reply), '\n', tuple);
      (void)readError;
      (void)n;
    };
    asio::co_spawn(io, run(), [&](std::exception_ptr e) {
      if (e) outcome.error = "exception";
    });
    io.run();
    return outcome;
  }

  static test::TempDir* dir_;
  static test::Pki* pki_;
};

test::TempDir* TlsClientTest::dir_ = nullptr;
test::Pki* TlsClientTest::pki_ = nullptr;

struct VerifyCase {
  std::string title;
  std::string leaf;
  std::string addr;
  std::string serverName;
  std::string verify;
  std::vector<std::string> cas;
  std::string error;  // empty: the handshake passes
};

TEST_F(TlsClientTest, VerifiesTheBackendAgainstThePool) {
  const std::vector<VerifyCase> cases = {
      {"trusted root", "leaf", "127.0.0.1", "a.test", "", {"rootA"}, ""},
      {"intermediate as anchor", "leaf", "127.0.0.1", "a.test", "", {"interA"}, ""},
      {"ip address backend", "leaf", "127.0.0.1", "", "", {"rootA"}, ""},
      {"host name backend", "leaf", "localhost", "", "", {"rootA"}, "hostname mismatch"},
      {"unknown ca", "leaf", "127.0.0.1", "a.test", "", {"rootB"}, "unable to get local issuer certificate"},
      {"wrong name", "leaf", "127.0.0.1", "b.test", "", {"rootA"}, "hostname mismatch"},
      {"expired", "expired", "127.0.0.1", "a.test", "", {"rootA"}, "certificate has expired"},
      {"name only in the subject", "a.test", "127.0.0.1", "a.test", "", {"rootA"}, "hostname mismatch"},
      {"ip without ip san", "noip", "127.0.0.1", "", "", {"rootA"}, "IP address mismatch"},
      {"skip", "expired", "127.0.0.1", "b.test", "skip", {"rootB"}, ""},
      {"Skip verifies", "leaf", "127.0.0.1", "a.test", "Skip", {"rootB"}, "unable to get local issuer"},
      {"empty pool", "leaf", "127.0.0.1", "a.test", "", {}, ""},  // no CA files: system roots (below)
  };
  // OpenSSL takes its default CA file from this variable, so rootA plays the system roots for
  // "empty pool". It stays set for the whole table, so the rootB cases also show that a pool with
  // its own CAs is not widened by the system roots.
  setenv("SSL_CERT_FILE", pki_->certPath("rootA").c_str(), 1);
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.title);
    const int port = test::FreePort();
    auto server = test::StartOpensslServer(port, serve(c.leaf));
    Tunnel t = tunnel(port, c.verify, c.cas);
    t.Connect.Addr = c.addr;
    t.Connect.ServerName = c.serverName;
    const Outcome outcome = dial(t);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.ok) << outcome.error;
      // "ping" comes back as "gnip" only if data crossed the TLS stream in both directions.
      EXPECT_EQ(outcome.reply, "gnip\n");
    } else {
      EXPECT_FALSE(outcome.ok);
      EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
    }
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit rootA.
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace ferrygate
