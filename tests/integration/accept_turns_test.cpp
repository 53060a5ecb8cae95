// SPDX-License-Identifier: BSD-2-Clause
// A worker's turns between accepting clients and serving the connections it holds: a queue of TLS clients,
// each of which costs a full handshake, does not hold a relay already running until every one of them has
// had its handshake.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "support/certs.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/one_cpu.h"
#include "support/stream_peer.h"

namespace ferrygate::test {
namespace {

// Stops the daemon until the end of the scope: what reaches it meanwhile waits for it, all at once.
class Stopped {
 public:
  explicit Stopped(int pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~Stopped() { resume(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  void resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  int pid_;
};

// A TLS client that has sent its hello and waits for the answer, without reading it.
struct WaitingHello {
  explicit WaitingHello(int port, SSL_CTX* tls) : conn(Conn::dial("127.0.0.1", port)), ssl(SSL_new(tls), SSL_free) {
    if (!conn.valid()) return;
    SSL_set_fd(ssl.get(), conn.fd());
    SSL_set_connect_state(ssl.get());
    // The connection's own reads and writes would wait for the answer: one non-blocking step sends the hello.
    const int flags = fcntl(conn.fd(), F_GETFL);
    fcntl(conn.fd(), F_SETFL, flags | O_NONBLOCK);
    sent = SSL_do_handshake(ssl.get()) <= 0 && SSL_get_error(ssl.get(), -1) == SSL_ERROR_WANT_READ;
  }
  // Whether the server's answer (or an end) has arrived.
  bool answered() const {
    pollfd waiting{conn.fd(), POLLIN, 0};
    return poll(&waiting, 1, 0) == 1;
  }

  Conn conn;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl;
  bool sent = false;
};

// One worker holds a running TLS relay when many clients arrive at once, each with its hello sent, together
// with a message on the relay; the relay's echo comes back before the last of the clients has its answer.
TEST(AcceptTurns, ARunningRelayIsServedBetweenTheHandshakesOfQueuedClients) {
  const TempDir dir;
  // An RSA signature takes a worker about a millisecond: far longer than a row of accepts may hold it.
  const CertFiles rsa = CertMaker(dir).selfSigned("rsa", {.commonName = "localhost", .key = KeyKind::Rsa});
  Server backend{echoBack};
  const int port = freePort();
  Json tunnel = tunnelJson(port, backend.port());
  tunnel["listen"]["certs"] = Json::array({certJson(rsa.cert, rsa.key)});
  std::unique_ptr<Daemon> daemon = [&] {
    const OnOneCpu pinned;
    return std::make_unique<Daemon>(configJson({tunnel}));
  }();
  ASSERT_TRUE(daemon->started()) << daemon->err();

  TlsClient running(port, TLS1_3_VERSION);
  ASSERT_TRUE(running.peer.ready());
  ASSERT_TRUE(running.peer.send("ping"));
  ASSERT_EQ(running.peer.receive(4), "ping");

  const SslContext tls = testClientContext(TLS1_3_VERSION);
  std::vector<std::unique_ptr<WaitingHello>> queued;
  Stopped stopped(daemon->child().pid());
  constexpr int kQueued = 24;
  for (int i = 0; i < kQueued; ++i) {
    queued.push_back(std::make_unique<WaitingHello>(port, tls.get()));
    ASSERT_TRUE(queued.back()->sent) << "client " << i;
  }
  ASSERT_TRUE(running.peer.send("pong"));
  stopped.resume();

  ASSERT_EQ(running.peer.receive(4), "pong");
  int answered = 0;
  for (const auto& client : queued) answered += client->answered() ? 1 : 0;
  EXPECT_LT(answered, kQueued) << "the relay waited for every queued handshake";
  // Every queued client is still served.
  for (const auto& client : queued) {
    pollfd waiting{client->conn.fd(), POLLIN, 20000};
    EXPECT_EQ(poll(&waiting, 1, 20000), 1);
  }
}

}  // namespace
}  // namespace ferrygate::test
