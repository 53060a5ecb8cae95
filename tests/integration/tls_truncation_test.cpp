// SPDX-License-Identifier: BSD-2-Clause
// What a tunnel passes on when one side stops sending, through the built binary: a closure alert stays a
// half-close, while a TLS stream cut off without its closure alert, or a reset, reaches the other side as a
// reset and never as a clean end (no FIN, no closure alert), whichever sides speak TLS.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <memory>

#include "support/certs.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/process.h"
#include "support/stream_peer.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

enum class Side { client, backend };

struct Case {
  std::string name;
  bool listenTls;
  bool connectTls;
  Side ender;     // the side that ends its sending first
  Ending ending;  // and how
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// The end a peer sees when the other side's clean end is passed on to it.
StreamEnd cleanEnd(bool tls) { return tls ? StreamEnd::closureAlert : StreamEnd::tcpEnd; }

class TlsTruncation : public ::testing::TestWithParam<Case> {};

// The other side greets first, so the relay runs before anything ends. The ender then sends its bytes and
// ends; the other side reads to the end, answers (a half-closed stream still carries the answer back) and
// ends cleanly; the ender, unless it reset, reads to the end too.
TEST_P(TlsTruncation, WhatTheOtherSideSees) {
  const Case& c = GetParam();
  const bool enderTls = c.ender == Side::client ? c.listenTls : c.connectTls;
  const bool otherTls = c.ender == Side::client ? c.connectTls : c.listenTls;
  const std::string payload = randomBytes(3000, 5);
  const std::string answer = "answer after the end";
  const SslContext server = testServerContext(localhostCert());
  const SslContext client = testClientContext();

  std::promise<Received> enderGot, otherGot;
  // The ender's and the other side's parts, each on its own connection.
  using Part = std::function<void(Conn&, SSL_CTX*, bool)>;
  const Part ender = [&](Conn& conn, SSL_CTX* tls, bool asServer) {
    StreamPeer peer(conn, tls, asServer);
    ASSERT_TRUE(peer.ready());
    ASSERT_EQ(peer.receive(2), "go");
    ASSERT_TRUE(peer.send(payload));
    peer.end(c.ending);
    enderGot.set_value(c.ending == Ending::reset ? Received{} : peer.receiveAll());
  };
  const Part other = [&](Conn& conn, SSL_CTX* tls, bool asServer) {
    StreamPeer peer(conn, tls, asServer);
    ASSERT_TRUE(peer.ready());
    ASSERT_TRUE(peer.send("go"));
    otherGot.set_value(peer.receiveAll());
    peer.send(answer);  // fails after a reset
    peer.end(Ending::clean);
  };

  SSL_CTX* backendTls = c.connectTls ? server.get() : nullptr;
  Server backend([&](Conn& conn) { (c.ender == Side::backend ? ender : other)(conn, backendTls, true); });
  const int front = freePort();
  json listen = {{"address", "127.0.0.1"}, {"port", front}};
  if (c.listenTls) listen["certs"] = {{{"cert", localhostCert().cert}, {"key", localhostCert().key}}};
  json connect = {{"address", "127.0.0.1"}, {"port", backend.port()}, {"timeout", 5}};
  if (c.connectTls) connect.update({{"tls", true}, {"server-verify", "skip"}});
  Daemon daemon(json{{"tunnels", {{{"listen", listen}, {"connect", connect}}}}}.dump());
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn conn = Conn::dial("127.0.0.1", front);
  (c.ender == Side::client ? ender : other)(conn, c.listenTls ? client.get() : nullptr, false);

  auto otherFuture = otherGot.get_future();
  auto enderFuture = enderGot.get_future();
  ASSERT_EQ(otherFuture.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(enderFuture.wait_for(20s), std::future_status::ready);
  const Received seen = otherFuture.get();
  const Received back = enderFuture.get();
  if (c.ending == Ending::clean) {
    EXPECT_EQ(checksum(seen.data), checksum(payload));
    EXPECT_EQ(seen.end, cleanEnd(otherTls));
    EXPECT_EQ(back.data, answer);
    EXPECT_EQ(back.end, cleanEnd(enderTls));
    return;
  }
  // What reached the other side before the reset is what the ender sent, from its start.
  EXPECT_EQ(checksum(seen.data), checksum(std::string_view(payload).substr(0, seen.data.size())));
  EXPECT_EQ(seen.end, StreamEnd::reset);
  if (c.ending == Ending::bareTcpEnd) {
    // Nothing was lost before the cut. The side that failed gets no closure alert either (OpenSSL itself
    // answers an unexpected end with a decode_error alert), and nothing is answered.
    EXPECT_EQ(seen.data.size(), payload.size());
    EXPECT_EQ(back.data, "");
    EXPECT_NE(back.end, StreamEnd::closureAlert);
  }
  EXPECT_TRUE(daemon.child().running()) << daemon.err();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TlsTruncation,
    ::testing::Values(Case{"BackendCutsTlsToPlainClient", false, true, Side::backend, Ending::bareTcpEnd},
                      Case{"BackendCutsTlsToTlsClient", true, true, Side::backend, Ending::bareTcpEnd},
                      Case{"ClientCutsTlsToPlainBackend", true, false, Side::client, Ending::bareTcpEnd},
                      Case{"ClientCutsTlsToTlsBackend", true, true, Side::client, Ending::bareTcpEnd},
                      Case{"PlainBackendResetsToTlsClient", true, false, Side::backend, Ending::reset},
                      Case{"PlainClientResetsToTlsBackend", false, true, Side::client, Ending::reset},
                      Case{"BackendAlertIsHalfCloseToPlainClient", false, true, Side::backend, Ending::clean},
                      Case{"BackendAlertIsHalfCloseToTlsClient", true, true, Side::backend, Ending::clean},
                      Case{"ClientAlertIsHalfCloseToPlainBackend", true, false, Side::client, Ending::clean},
                      Case{"ClientAlertIsHalfCloseToTlsBackend", true, true, Side::client, Ending::clean}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
}  // namespace ferrygate::test
