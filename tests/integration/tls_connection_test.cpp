// SPDX-License-Identifier: BSD-2-Clause
// The TLS connection driven straight on the socket, through the built binary: a TLS listener in front of a plain
// backend, tried with a client of our own on OpenSSL where the ends of the streams must be exact.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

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

// The certificate of every test, made once.
// A backend serving as the test says and a foreground daemon listening in TLS in front of it.
class TlsTunnel {
 public:
  explicit TlsTunnel(Server::Serve serve) : backend_(std::move(serve)), port_(freePort()) {
    Json tunnel = tunnelJson(port_, backend_.port());
    tunnel["listen"]["certs"] = Json::array({certJson(localhostCert().cert, localhostCert().key)});
    daemon_ = std::make_unique<Daemon>(configJson({tunnel}));
  }
  bool started() { return daemon_->started(); }
  int port() const { return port_; }

 private:
  Server backend_;
  int port_;
  std::unique_ptr<Daemon> daemon_;
};

TEST(TlsConnection, ClosureAlertAfterTheRequestEndsItWithoutTheTcpEnd) {
  // The request and the alert may arrive in one read: the end must still reach the backend, although no
  // TCP end follows that would wake the relay again.
  TlsTunnel tunnel([](Conn& conn) { conn.sendAll("answer to " + conn.readAll()); });
  ASSERT_TRUE(tunnel.started());
  TlsClient client(tunnel.port(), TLS1_3_VERSION);
  ASSERT_TRUE(client.peer.ready());
  ASSERT_TRUE(client.peer.send("question"));
  client.peer.end(Ending::clean);  // the closure alert alone: the TCP connection stays open both ways
  const Received received = client.peer.receiveAll();
  EXPECT_EQ(received.data, "answer to question");
  EXPECT_EQ(received.end, StreamEnd::closureAlert);
}

TEST(TlsConnection, LargeTransfersArriveWholeBothWays) {
  // Many records per read on the way in, the backend's answer in many buffers on the way out.
  const std::string upload = randomBytes(6 << 20, 1);
  const std::string download = randomBytes(5 << 20, 2);
  std::promise<std::string> backendGot;
  TlsTunnel tunnel([&](Conn& conn) {
    backendGot.set_value(conn.readAll());
    conn.sendAll(download);
  });
  ASSERT_TRUE(tunnel.started());
  TlsClient client(tunnel.port(), TLS1_3_VERSION);
  ASSERT_TRUE(client.peer.ready());
  // The backend reads everything before it answers, so sending first cannot block for good.
  for (size_t at = 0; at < upload.size(); at += 100000) ASSERT_TRUE(client.peer.send(upload.substr(at, 100000)));
  client.peer.end(Ending::clean);
  const auto [received, end] = client.peer.receiveAll();
  auto got = backendGot.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  const std::string uploaded = got.get();
  EXPECT_EQ(uploaded.size(), upload.size());
  EXPECT_EQ(checksum(uploaded), checksum(upload));
  EXPECT_EQ(received.size(), download.size());
  EXPECT_EQ(checksum(received), checksum(download));
  EXPECT_EQ(end, StreamEnd::closureAlert);
}

}  // namespace
}  // namespace ferrygate::test
