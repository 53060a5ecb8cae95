// SPDX-License-Identifier: BSD-2-Clause
// A feature registered as the daemon registers its own sees every step and event of a connection, in
// order: through a plain tunnel between real loopback sockets, to an echo backend or to a port that refuses.
#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include <string>
#include <thread>
#include <vector>

#include "admission/connection_cap.h"
#include "engine/service.h"
#include "support/net.h"
#include "support/recording_hook.h"
#include "support/wait.h"

namespace ferrygate {
namespace {

using namespace std::chrono_literals;

// One plain tunnel to 127.0.0.1:backendPort with the recording feature, serving the clients of `listener`.
class HookedTunnel {
 public:
  explicit HookedTunnel(int backendPort) {
    auto record = std::make_shared<Tunnel>();
    record->Connect.Addr = "127.0.0.1";
    record->Connect.Port = backendPort;
    record->Connect.Timeout = 5;
    tunnel_->record = record;
    tunnel_->cap = std::make_shared<ConnectionCap>(0);
    tunnel_->features.push_back(std::make_shared<test::RecordingFeature>(record_));
  }
  ~HookedTunnel() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // A client of the tunnel; its connection is served on the tunnel's own event loop.
  test::Conn connect() {
    test::Conn client = test::Conn::dial("127.0.0.1", acceptor_.local_endpoint().port());
    asio::co_spawn(io_, handleConn(acceptor_.accept(), tunnel_), asio::detached);
    if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
    return client;
  }
  // The events once the connection's hooks are freed (bounded wait).
  std::vector<std::string> eventsOnceFreed() {
    test::waitUntil([this] {
      const std::vector<std::string> seen = record_.events();
      return !seen.empty() && seen.back() == "freed";
    });
    return record_.events();
  }

 private:
  test::HookRecord record_;
  std::shared_ptr<RunningTunnel> tunnel_ = std::make_shared<RunningTunnel>();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_{io_.get_executor()};
  Tcp::acceptor acceptor_{io_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};

TEST(ConnectionHooks, AFeatureSeesEveryEventOfARelayInOrder) {
  test::Server echo(test::echoBack);
  HookedTunnel tunnel(echo.port());
  test::Conn client = tunnel.connect();
  ASSERT_TRUE(client.sendAll("ping"));
  client.shutdownSend();
  EXPECT_EQ(client.readAll(), "ping");
  EXPECT_EQ(tunnel.eventsOnceFreed(),
            (std::vector<std::string>{"before the client's first byte", "open", "backend connected",
                                      "relay ended: 4 in, 4 out, clean", "freed"}));
}

TEST(ConnectionHooks, AFeatureSeesAFailedDialWithItsReason) {
  const int refusing = test::freePort();
  HookedTunnel tunnel(refusing);
  test::Conn client = tunnel.connect();
  EXPECT_EQ(client.readAll(), "");
  EXPECT_EQ(tunnel.eventsOnceFreed(),
            (std::vector<std::string>{"before the client's first byte", "open", "dial failed: refused", "freed"}));
}

}  // namespace
}  // namespace ferrygate
