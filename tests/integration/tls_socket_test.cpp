// The TLS stream driven straight on the socket, through the built binary: a TLS listener in front of a plain
// backend, tried with a client of our own on OpenSSL where the ends of the streams must be exact.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <future>
#include <memory>

#include "support/certs.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/process.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// The certificate of every test, made once.
const CertFiles& serverCert() {
  static const TempDir dir;
  static const CertFiles cert = CertMaker(dir).selfSigned("server", {.commonName = "localhost"});
  return cert;
}

// A backend serving as the test says and a foreground daemon listening in TLS in front of it.
class TlsTunnel {
 public:
  explicit TlsTunnel(Server::Serve serve) : backend_(std::move(serve)), port_(freePort()) {
    Json tunnel = tunnelJson(port_, backend_.port());
    tunnel["listen"]["certs"] = Json::array({certJson(serverCert().cert, serverCert().key)});
    daemon_ = std::make_unique<Daemon>(configJson({tunnel}));
  }
  bool started() { return daemon_->started(); }
  int port() const { return port_; }

 private:
  Server backend_;
  int port_;
  std::unique_ptr<Daemon> daemon_;
};

// A blocking TLS 1.3 client on one connection.
class TlsClient {
 public:
  explicit TlsClient(int port) : conn_(Conn::dial("127.0.0.1", port)) {
    signal(SIGPIPE, SIG_IGN);  // OpenSSL's socket BIO writes with plain write()
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), conn_.fd());
    connected_ = SSL_connect(ssl_.get()) == 1;
  }
  bool connected() const { return connected_; }
  bool send(const std::string& data) {
    return SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  // The closure alert alone: the TCP connection stays open both ways.
  void sendClosureAlert() { SSL_shutdown(ssl_.get()); }
  // Reads up to the peer's closure alert (or any other end).
  std::string readAll() {
    std::string received;
    char buffer[16384];
    for (int n; (n = SSL_read(ssl_.get(), buffer, sizeof buffer)) > 0;) received.append(buffer, n);
    return received;
  }
  bool closureAlertReceived() const { return (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0; }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  Conn conn_;
  bool connected_ = false;
};

TEST(TlsSocket, ClosureAlertAfterTheRequestEndsItWithoutTheTcpEnd) {
  // The request and the alert may arrive in one read: the end must still reach the backend, although no
  // TCP end follows that would wake the relay again.
  TlsTunnel tunnel([](Conn& conn) { conn.sendAll("answer to " + conn.readAll()); });
  ASSERT_TRUE(tunnel.started());
  TlsClient client(tunnel.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("question"));
  client.sendClosureAlert();
  EXPECT_EQ(client.readAll(), "answer to question");
  EXPECT_TRUE(client.closureAlertReceived());
}

TEST(TlsSocket, LargeTransfersArriveWholeBothWays) {
  // Many records per read on the way in, the backend's answer in many buffers on the way out.
  const std::string upload = randomBytes(6 << 20, 1);
  const std::string download = randomBytes(5 << 20, 2);
  std::promise<std::string> backendGot;
  TlsTunnel tunnel([&](Conn& conn) {
    backendGot.set_value(conn.readAll());
    conn.sendAll(download);
  });
  ASSERT_TRUE(tunnel.started());
  TlsClient client(tunnel.port());
  ASSERT_TRUE(client.connected());
  // The backend reads everything before it answers, so sending first cannot block for good.
  for (size_t at = 0; at < upload.size(); at += 100000) ASSERT_TRUE(client.send(upload.substr(at, 100000)));
  client.sendClosureAlert();
  const std::string received = client.readAll();
  auto got = backendGot.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  const std::string uploaded = got.get();
  EXPECT_EQ(uploaded.size(), upload.size());
  EXPECT_EQ(checksum(uploaded), checksum(upload));
  EXPECT_EQ(received.size(), download.size());
  EXPECT_EQ(checksum(received), checksum(download));
  EXPECT_TRUE(client.closureAlertReceived());
}

}  // namespace
}  // namespace ferrygate::test
