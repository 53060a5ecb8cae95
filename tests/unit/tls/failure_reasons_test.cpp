// SPDX-License-Identifier: BSD-2-Clause
// The failure reasons of tunnel/failure_reasons, from real failed handshakes (a tunnel's own listener
// settings against an OpenSSL client over loopback) and real failed dials.
#include "tls/failure_reasons.h"

#include <gtest/gtest.h>

#include <functional>

#include "net/plain_connection.h"
#include "support/case_name.h"
#include "support/certs.h"
#include "support/loop_client.h"
#include "support/net.h"
#include "tls/tls_client.h"
#include "tls/tls_server.h"

namespace ferrygate {
namespace {

// Provokes handshake and dial failures over real sockets and checks the short label each one is
// given. A handshake row adjusts the listener's settings and the client's SSL_CTX; listenerFailure
// then builds the listener, runs both ends as coroutines on one io_context and returns the label
// or "passed". A dial row supplies a coroutine that yields a DialError or nothing, and its reason
// is labelled the same way. The handshake rows share the certificates made here, where `client` is
// issued by `ca` and `stranger` is signed only by itself.
struct Pki {
  test::TempDir dir;
  test::CertFiles server, ca, client, stranger;
  Pki() {
    const test::CertMaker maker(dir);
    server = maker.selfSigned("server", {.commonName = "a.test", .dnsNames = {"a.test"}});
    ca = maker.selfSigned("ca", {.commonName = "Client CA", .ca = true});
    client = maker.issue("client", {.commonName = "client", .extendedKeyUsages = {"clientAuth"}}, ca);
    stranger = maker.selfSigned("stranger", {.commonName = "stranger", .extendedKeyUsages = {"clientAuth"}});
  }
};

// Built on first use and kept for the whole run, so the keys are generated once; const keeps one
// case from changing what the next one sees.
const Pki& pki() {
  static const Pki made;
  return made;
}

// What the client does once connected.
enum class ClientAct { Handshake, CloseAtOnce, SendHttp };

struct HandshakeCase {
  const char* name;
  // Changes the listener's settings; called before they are loaded and built into the TLS context.
  std::function<void(TCPListen&, CustomSettings&)> server;
  std::function<void(SSL_CTX*)> client;
  ClientAct act;
  // Expected label, or "passed" when the handshake should succeed.
  const char* reason;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

// The listed certificate serves as the trusted CA and, once a case sets ClientVerify to "cert", as
// the pin too. Cases that want other values must assign them after this call.
void requireClientCert(TCPListen& listen, const test::CertFiles& trusted) {
  listen.ClientAuth = "required";
  listen.CADatas = std::vector<CertItem>{{"trusted.crt", trusted.certPem()}};
}

// Returns void because gtest's ASSERT macros need it; a failure leaves only this function, and the
// handshake still runs. The certificate goes first so that OpenSSL can check the key against it.
void presentCert(SSL_CTX* ctx, const test::CertFiles& files) {
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM), 1);
}

// The client's side: its handshake, then one read, so it stays until the listener has judged it (a TLS 1.3
// client finishes before the listener has checked its certificate).
asio::awaitable<void> runClient(Tcp::socket socket, asio::ssl::context& context, ClientAct act) {
  // Returning destroys the socket and so closes the connection before any byte is sent.
  if (act == ClientAct::CloseAtOnce) co_return;
  if (act == ClientAct::SendHttp) {
    co_await asio::async_write(socket, asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")), kAsTuple);
    char buffer[64];
    // Waits for the listener's answer or close, so the client does not hang up first. The errors
    // come back as values and are ignored, since only the listener's verdict counts.
    co_await socket.async_read_some(asio::buffer(buffer), kAsTuple);
    co_return;
  }
  TlsConnection stream(std::move(socket), context.native_handle(), TlsRole::client);
  if (co_await stream.handshake()) co_return;
  char buffer[64];
  // Data may already have arrived with the handshake, so it tries a read first and waits only if
  // that would block.
  if (stream.tryRead(asio::buffer(buffer)).error == asio::error::would_block) co_await stream.waitRead();
}

// The listener's handshake against the client of `c`, classified.
std::string listenerFailure(const HandshakeCase& c) {
  Tunnel tunnel;
  tunnel.Listen.Addr = "127.0.0.1";
  tunnel.Listen.Certs = std::vector<CertKeyPair>{
      {.CertFile = "server.crt", .CertPem = pki().server.certPem(), .KeyPem = pki().server.keyPem()}};
  CustomSettings custom;
  // Must run before the two calls below, which turn these settings into the TLS context.
  c.server(tunnel.Listen, custom);
  Result<ServerMaterial> material = loadServerMaterial(tunnel.Listen);
  // Setup errors come back as prefixed text that equals no expected label, so the case fails and
  // shows the cause.
  if (!material) return "material: " + material.error().text;
  Result<std::shared_ptr<ServerTls>> tls = buildServerTls(tunnel, std::move(material.value()), custom, 1);
  if (!tls) return "settings: " + tls.error().text;

  asio::ssl::context clientContext(asio::ssl::context::tls_client);
  c.client(clientContext.native_handle());

  asio::io_context io;
  // Port 0 lets the system choose a free port, so test runs side by side do not collide.
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Remains if the accept fails or the handshake coroutine never reaches its verdict.
  std::string outcome = "no outcome";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [error, accepted] = co_await acceptor.async_accept(kAsTuple);
        if (error) co_return;
        TlsConnection stream = makeServerStream(*tls.value(), std::move(accepted));
        const asio::error_code failed = co_await serverHandshake(stream);
        // Classified while the stream is alive, because the label depends on the state of its SSL
        // object as well as on the error code.
        outcome = failed ? std::string(failureLabel(classifyHandshakeFailure(failed, stream.ssl()))) : "passed";
      },
      asio::detached);
  test::spawnConnectedClient(io, acceptor, [&](Tcp::socket socket) -> asio::awaitable<void> {
    co_await runClient(std::move(socket), clientContext, c.act);
  });
  // Returns when no work is left, so the coroutines are done with the locals they hold by
  // reference.
  io.run();
  return outcome;
}

class HandshakeFailureReasons : public testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeFailureReasons, Case) { EXPECT_EQ(listenerFailure(GetParam()), GetParam().reason); }

const auto noServerChange = [](TCPListen&, CustomSettings&) {};
const auto noClientChange = [](SSL_CTX*) {};

// Each row changes only what its failure needs. In ClientOnlyAboveTheMaximum the listener stops at
// TLS 1.2 and the client starts at 1.3, so they share no version. A missing client certificate is
// tried with and without the TLS 1.2 cap, because the two versions order the handshake differently
// and must still give the same label.
INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeFailureReasons,
    testing::Values(
        HandshakeCase{"Passes", noServerChange, noClientChange, ClientAct::Handshake, "passed"},
        HandshakeCase{
            "ClientOnlyAboveTheMaximum", [](TCPListen&, CustomSettings& custom) { custom.maxVersion = TLS1_2_VERSION; },
            [](SSL_CTX* ctx) { SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION); }, ClientAct::Handshake, "version"},
        HandshakeCase{"NoSuiteForTheKey", noServerChange,
                      [](SSL_CTX* ctx) {
                        // Without this cap the two sides could agree on TLS 1.3, whose suites the
                        // cipher list below does not govern, and the handshake would pass.
                        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
                        SSL_CTX_set_cipher_list(ctx, "AES128-GCM-SHA256");  // RSA only; the key is ECDSA
                      },
                      ClientAct::Handshake, "cipher"},
        HandshakeCase{"NoClientCertificate", [](TCPListen& l, CustomSettings&) { requireClientCert(l, pki().ca); },
                      noClientChange, ClientAct::Handshake, "no_certificate"},
        HandshakeCase{"NoClientCertificateTls12", [](TCPListen& l, CustomSettings&) { requireClientCert(l, pki().ca); },
                      [](SSL_CTX* ctx) { SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION); }, ClientAct::Handshake,
                      "no_certificate"},
        HandshakeCase{"UntrustedClientCertificate",
                      [](TCPListen& l, CustomSettings&) { requireClientCert(l, pki().ca); },
                      [](SSL_CTX* ctx) { presentCert(ctx, pki().stranger); }, ClientAct::Handshake, "bad_certificate"},
        HandshakeCase{"TrustedClientCertificate", [](TCPListen& l, CustomSettings&) { requireClientCert(l, pki().ca); },
                      [](SSL_CTX* ctx) { presentCert(ctx, pki().client); }, ClientAct::Handshake, "passed"},
        HandshakeCase{"UnpinnedClientCertificate",
                      [](TCPListen& l, CustomSettings&) {
                        // Lists the stranger while the client presents a certificate from `ca`:
                        // the chain does not lead to the list either, yet the label must be "pin",
                        // not "bad_certificate".
                        requireClientCert(l, pki().stranger);
                        // Replaces the "required" that requireClientCert has just set, so it has
                        // to come after that call.
                        l.ClientAuth = "any";
                        l.ClientVerify = "cert";
                      },
                      [](SSL_CTX* ctx) { presentCert(ctx, pki().client); }, ClientAct::Handshake, "pin"},
        // The chain verifies, but the leaf is not among the pins (only its CA is).
        HandshakeCase{"VerifiedButUnpinned",
                      [](TCPListen& l, CustomSettings&) {
                        requireClientCert(l, pki().ca);
                        l.ClientVerify = "cert";
                      },
                      [](SSL_CTX* ctx) { presentCert(ctx, pki().client); }, ClientAct::Handshake, "pin"},
        // A chain that fails is the certificate's fault, even where pins are checked too.
        HandshakeCase{"UnverifiedUnderPins",
                      [](TCPListen& l, CustomSettings&) {
                        requireClientCert(l, pki().ca);
                        l.ClientVerify = "cert";
                      },
                      [](SSL_CTX* ctx) { presentCert(ctx, pki().stranger); }, ClientAct::Handshake, "bad_certificate"},
        HandshakeCase{"ClientLeavesBeforeHello", noServerChange, noClientChange, ClientAct::CloseAtOnce, "eof"},
        HandshakeCase{"PlainHttpRequest", noServerChange, noClientChange, ClientAct::SendHttp, "other"}),
    test::ByCaseName());

struct DialCase {
  const char* name;
  // A function and not a ready coroutine, so each dial, and the port it picks, is made when its
  // case runs and not when the table is registered.
  std::function<asio::awaitable<std::optional<DialError>>()> dial;
  const char* reason;
};

void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

// Reduces a dial to its error, or nullopt on success, so that dials with different result types
// fit one table. The awaitable can be awaited once only, hence the move.
template <typename T>
asio::awaitable<std::optional<DialError>> errorOf(asio::awaitable<Result<T, DialError>> dial) {
  Result<T, DialError> result = co_await std::move(dial);
  if (result) co_return std::nullopt;
  co_return result.error();
}

// A backend that takes the connection and closes it without a word.
test::Server& closingServer() {
  // Started on first use and shared by the cases that need a port which accepts connections.
  static test::Server server([](test::Conn& conn) { conn.close(); });
  return server;
}

asio::awaitable<std::optional<DialError>> dialTlsToPlain() {
  Tunnel tunnel;
  tunnel.Connect.Addr = "127.0.0.1";
  tunnel.Connect.Port = closingServer().port();
  tunnel.Connect.ConnectTLS = true;
  tunnel.Connect.ServerVerify = "skip";
  // Held in this coroutine's frame because dialTls is handed the object behind it and must find it
  // alive until the dial ends.
  const std::shared_ptr<ClientTls> tls = prepareClientTls(tunnel, CustomSettings{}, 1);
  co_return co_await errorOf(dialTls(*tls, tunnel.Connect.Addr, tunnel.Connect.Port, Deadline{}));
}

class DialFailureReasons : public testing::TestWithParam<DialCase> {};

TEST_P(DialFailureReasons, Case) {
  asio::io_context io;
  std::string outcome = "no outcome";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const std::optional<DialError> error = co_await GetParam().dial();
        // A dial that succeeds gives "passed", which no row expects, so an unexpected success
        // fails the case.
        outcome = error ? std::string(failureLabel(error->reason)) : "passed";
      },
      asio::detached);
  io.run();
  EXPECT_EQ(outcome, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DialFailureReasons,
    testing::Values(
        DialCase{"Refused", [] { return errorOf(dialPlain("127.0.0.1", test::freePort(), Deadline{})); }, "refused"},
        DialCase{"DeadlinePassed",
                 [] { return errorOf(dialPlain("127.0.0.1", closingServer().port(), Deadline::afterSeconds(-1))); },
                 "timeout"},
        DialCase{"UnknownHost", [] { return errorOf(dialPlain("nowhere.invalid", 443, Deadline{})); }, "resolve"},
        DialCase{"BackendWithoutTls", dialTlsToPlain, "tls"},
        DialCase{"InvalidPort", [] { return errorOf(dialPlain("127.0.0.1", 70000, Deadline{})); }, "other"}),
    test::ByCaseName());

}  // namespace
}  // namespace ferrygate
