// SPDX-License-Identifier: BSD-2-Clause
// pipeAndClose between real loopback connections: half-closes pass through, failures close both sides.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/detached.hpp>

#include <atomic>
#include <thread>

#include "engine/relay.h"
#include "support/net.h"
#include "support/wait.h"

namespace ferrygate {
namespace {

using namespace std::chrono_literals;

// A relay between two accepted sockets, run on an event loop of its own, and the outer ends of both
// connections in the test's hands: `client` talks to the relay's client side, `backend` to its backend side.
class RelayRig {
 public:
  RelayRig() {
    Tcp::socket clientSide = connectPair(client);
    Tcp::socket backendSide = connectPair(backend);
    RelayOptions options;
    options.hold = std::make_unique<Ended>(done_);
    pipeAndClose(PlainConnection(std::move(clientSide)), PlainConnection(std::move(backendSide)), std::move(options));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RelayRig() {
    io_.stop();
    thread_.join();
  }

  // Waits (bounded) for the relay to end.
  bool finished() {
    return test::waitUntil([this] { return done_.load(); }, 5s);
  }
  bool returned() const { return done_; }

  test::Conn client, backend;

 private:
  // Tells the test the relay has ended, as the relay frees it.
  struct Ended final : RelayHold {
    explicit Ended(std::atomic<bool>& flag) : done(flag) {}
    ~Ended() override { done = true; }
    std::atomic<bool>& done;
  };

  Tcp::socket connectPair(test::Conn& outer) {
    outer = test::Conn::dial("127.0.0.1", acceptor_.local_endpoint().port());
    return acceptor_.accept();
  }

  std::atomic<bool> done_{false};  // before io_: a relay still running when io_ goes sets it as it is freed
  asio::io_context io_;
  Tcp::acceptor acceptor_{io_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};

TEST(PipeAndClose, HalfCloseOfEitherSideKeepsTheOtherDirectionGoing) {
  RelayRig relay;
  ASSERT_TRUE(relay.client.sendAll("request"));
  relay.client.shutdownSend();
  EXPECT_EQ(relay.backend.readAll(), "request");
  EXPECT_FALSE(relay.returned());

  const std::string answer = test::randomBytes(1 << 20, 5);
  ASSERT_TRUE(relay.backend.sendAll(answer));
  relay.backend.shutdownSend();
  EXPECT_EQ(test::checksum(relay.client.readAll()), test::checksum(answer));
  EXPECT_TRUE(relay.finished());
}

TEST(PipeAndClose, AResetOnEitherSideClosesBothAtOnce) {
  for (const bool clientResets : {true, false}) {
    RelayRig relay;
    ASSERT_TRUE(relay.client.sendAll("ping"));
    ASSERT_EQ(relay.backend.readExactly(4), "ping");
    (clientResets ? relay.client : relay.backend).reset();
    EXPECT_TRUE((clientResets ? relay.backend : relay.client).atEnd());
    EXPECT_TRUE(relay.finished());
  }
}

TEST(PipeAndClose, WritesToAVanishedPeerEndTheRelayNotTheProcess) {
  RelayRig relay;
  relay.client.shutdownSend();
  EXPECT_TRUE(relay.backend.atEnd());
  relay.client.reset();
  // The backend keeps sending into the relay, whose writes to the vanished client fail.
  const std::string chunk(64 << 10, 'x');
  for (int i = 0; i < 64 && relay.backend.sendAll(chunk); ++i) {
  }
  EXPECT_TRUE(relay.finished());
}

}  // namespace
}  // namespace ferrygate
