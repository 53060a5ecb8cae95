// SPDX-License-Identifier: BSD-2-Clause
#include "tls/tls_server.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>

#include "base/options.h"
#include "observe/meters.h"
#include "support/case_name.h"
#include "support/certs.h"
#include "support/loop_client.h"

namespace ferrygate {
namespace {

// `dir` is declared before `server`, so the directory exists when the certificate is made and is
// removed last.
struct Material {
  test::TempDir dir;
  test::CertFiles server;
  Material() { server = test::CertMaker(dir).selfSigned("server", {.commonName = "a.test", .dnsNames = {"a.test"}}); }
};

// Made on first use and shared by the tests of this process, so the key is generated once and
// references to it stay valid.
const Material& material() {
  static const Material made;
  return made;
}

// The PEM texts are what gets loaded. `name` serves to identify the entry in warnings and needs no
// file behind it.
CertKeyPair entry(const std::string& name, const std::string& certPem, const std::string& keyPem) {
  return CertKeyPair{.CertFile = name, .CertPem = certPem, .KeyPem = keyPem};
}

// Port 8443 is never bound; handshakeThrough() brings its own acceptor on a free port.
Tunnel listening(std::vector<CertKeyPair> certs, List<CertItem> ca = {}) {
  Tunnel tunnel;
  tunnel.Listen.Addr = "127.0.0.1";
  tunnel.Listen.Port = 8443;
  tunnel.Listen.Certs = std::move(certs);
  tunnel.Listen.CADatas = std::move(ca);
  return tunnel;
}

// Loads the tunnel's material and builds its settings with the default custom settings, as a tunnel start does.
Result<std::shared_ptr<ServerTls>> build(const Tunnel& tunnel) {
  Result<ServerMaterial> material = loadServerMaterial(tunnel.Listen);
  // A failure to load and a failure to build reach the caller in the same form, so tests need not
  // know which stage refused.
  if (!material) return material.error();
  return buildServerTls(tunnel, std::move(material.value()), CustomSettings{}, 1);
}

// Builds with plain console output and returns what it reported.
std::string buildReporting(const Tunnel& tunnel, bool& built) {
  // `options` is global and is not put back, so later tests in the process also run with plain
  // output.
  options.mono = true;
  testing::internal::CaptureStderr();
  built = build(tunnel).ok();
  // Ends the capture as well as returning the text, so the build has to happen between the two
  // calls.
  return testing::internal::GetCapturedStderr();
}

// One usable certificate is enough for the build to pass. The report must begin with the warning
// for the broken entry and must not mention the good one.
TEST(BuildServerTls, CertificatesThatFailAreWarnedAndLeftOut) {
  const auto& m = material();
  bool built = false;
  const std::string report = buildReporting(listening({entry("broken.crt", "not a certificate", m.server.keyPem()),
                                                       entry("server.crt", m.server.certPem(), m.server.keyPem())}),
                                            built);
  EXPECT_TRUE(built);
  EXPECT_EQ(report.rfind("WARNING: Failed to load server certificate: broken.crt.\n         Error: ", 0), 0u) << report;
  EXPECT_EQ(report.find("server.crt"), std::string::npos) << report;
}

// The only entry fails, so the build returns an error in addition to the printed warning. build()
// is called directly because buildReporting() would keep just the yes or no, not the error text.
TEST(BuildServerTls, NoCertificateLeftKeepsTheListenerShut) {
  const auto& m = material();
  options.mono = true;
  testing::internal::CaptureStderr();
  auto result = build(listening({entry("wrong-key.crt", m.server.certPem(), "")}));
  const std::string report = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "tls: no server certificate could be loaded");
  EXPECT_NE(report.find("Failed to load server certificate: wrong-key.crt."), std::string::npos) << report;
}

// A file counts as a CA file only if it holds a certificate: key.pem is proper PEM and is still
// warned about. The whole report is compared, so ca.pem must stay silent, the warnings must follow
// the order of the list, and neither stops the build.
TEST(BuildServerTls, CaFileWithoutCertificateIsWarned) {
  const auto& m = material();
  bool built = false;
  const std::string report = buildReporting(
      listening({entry("server.crt", m.server.certPem(), m.server.keyPem())},
                std::vector<CertItem>{
                    {"empty.pem", "no blocks here"}, {"ca.pem", m.server.certPem()}, {"key.pem", m.server.keyPem()}}),
      built);
  EXPECT_TRUE(built);
  EXPECT_EQ(report,
            "WARNING: Falied to load CA certificate file: empty.pem.\n"
            "WARNING: Falied to load CA certificate file: key.pem.\n");
}

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// Filled in by the client alone. `done` stays false when the client's handshake fails, and the
// other fields then mean nothing.
struct Handshaken {
  bool done = false;
  bool resumed = false;
  SessionPtr session;  // the client's, once the server's first byte (and a TLS 1.3 server's tickets) arrived
};

// One handshake of an OpenSSL client through the context of worker `worker`, offering `offered` (or nothing).
Handshaken handshakeThrough(ServerTls& tls, size_t worker, SSL_CTX* client, SSL_SESSION* offered) {
  // Client and server are coroutines on this one context and thread, so they take turns and need
  // no locks. io.run() returns when both have ended.
  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Handshaken outcome;
  // Reads until at least `atMost` bytes have come or the stream ends. The count is checked between
  // reads, so one read may take more, up to the 16 of the buffer.
  auto readUntilEnd = [](TlsConnection& stream, size_t atMost) -> asio::awaitable<void> {
    char buffer[16];
    for (size_t taken = 0; taken < atMost;) {
      const ReadResult read = stream.tryRead(asio::buffer(buffer));
      if (read.error == asio::error::would_block) {
        co_await stream.waitRead();
      } else if (read.error) {
        co_return;
      } else {
        taken += read.size;
      }
    }
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [error, accepted] = co_await acceptor.async_accept(kAsTuple);
        if (error) co_return;
        // The worker index picks the context the stream is made from. It is set only around this
        // call, with no suspension in between, so the client coroutine on the same thread never
        // sees it changed.
        currentWorker = worker;
        TlsConnection stream = makeServerStream(tls, std::move(accepted));
        currentWorker = 0;
        if (co_await serverHandshake(stream)) co_return;
        if (co_await stream.writeAll(asio::buffer("x", 1))) co_return;
        // Holds the connection open until the client has said farewell.
        co_await readUntilEnd(stream, SIZE_MAX);
        co_await stream.farewell();  // a session that ends without one is dropped from the cache
      },
      asio::detached);
  test::spawnConnectedClient(io, acceptor, [&](Tcp::socket socket) -> asio::awaitable<void> {
    TlsConnection stream(std::move(socket), client, TlsRole::client);
    // A session can be offered only before the handshake starts.
    if (offered != nullptr) SSL_set_session(stream.ssl(), offered);
    if (co_await stream.handshake()) co_return;
    // TLS 1.3 tickets arrive after the handshake and are processed during a read. Without waiting
    // for the server's byte the session taken below might have no ticket and could not be resumed.
    co_await readUntilEnd(stream, 1);
    // SSL_get1_session adds a reference, which SessionPtr owns, so the session outlives the stream
    // and can be offered in a later call.
    outcome = {true, SSL_session_reused(stream.ssl()) == 1, SessionPtr(SSL_get1_session(stream.ssl()))};
    co_await stream.farewell();
  });
  io.run();
  return outcome;
}

struct ResumptionCase {
  std::string name;
  int version;
  bool clientTakesTickets;
};

class SessionsAcrossWorkers : public testing::TestWithParam<ResumptionCase> {};

// A client that comes back through another worker resumes: the workers' contexts share ticket keys and the
// sessions kept by id.
TEST_P(SessionsAcrossWorkers, ResumeOnAnotherWorker) {
  const ResumptionCase& c = GetParam();
  const auto& m = material();
  Result<ServerMaterial> loaded =
      loadServerMaterial(listening({entry("server.crt", m.server.certPem(), m.server.keyPem())}).Listen);
  ASSERT_TRUE(loaded.ok());
  // The 2 asks for contexts for two workers, the indexes 0 and 1 used below, both built from
  // material loaded once.
  Result<std::shared_ptr<ServerTls>> tls = buildServerTls(
      listening({entry("server.crt", m.server.certPem(), m.server.keyPem())}), std::move(loaded.value()), {}, 2);
  ASSERT_TRUE(tls.ok()) << tls.error().text;

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // Minimum and maximum are the same, so a case cannot slip into the other version's way of
  // resuming.
  SSL_CTX_set_min_proto_version(client.get(), c.version);
  SSL_CTX_set_max_proto_version(client.get(), c.version);
  // Without tickets a TLS 1.2 client can come back only by session id, which the server must have
  // kept.
  if (!c.clientTakesTickets) SSL_CTX_set_options(client.get(), SSL_OP_NO_TICKET);

  Handshaken first = handshakeThrough(*tls.value(), 0, client.get(), nullptr);
  ASSERT_TRUE(first.done && first.session);
  EXPECT_FALSE(first.resumed);
  // Same client context, other worker. `first` still owns the offered session during this call.
  Handshaken again = handshakeThrough(*tls.value(), 1, client.get(), first.session.get());
  ASSERT_TRUE(again.done);
  EXPECT_TRUE(again.resumed);
}

// The ticket cases depend on ticket keys common to both workers, the last one on sessions stored
// where both can find them; either could break without the other.
INSTANTIATE_TEST_SUITE_P(Kinds, SessionsAcrossWorkers,
                         testing::Values(ResumptionCase{"Tls13Ticket", TLS1_3_VERSION, true},
                                         ResumptionCase{"Tls12Ticket", TLS1_2_VERSION, true},
                                         ResumptionCase{"Tls12SessionId", TLS1_2_VERSION, false}),
                         test::ByCaseName{});

}  // namespace
}  // namespace ferrygate
