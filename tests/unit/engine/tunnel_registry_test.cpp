// SPDX-License-Identifier: BSD-2-Clause
// The registry of running listeners and a listener's settings, with real listening sockets on loopback:
// what update sees, what closeAll ends for good, the wait for the start, and the hand-over of new settings
// on the listener's worker.
#include "engine/tunnel_registry.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "support/net.h"

namespace ferrygate {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const RunningTunnel> settingsOn(int port) {
  auto record = std::make_shared<Tunnel>();
  record->Listen.Addr = "127.0.0.1";
  record->Listen.Port = port;
  auto settings = std::make_shared<RunningTunnel>();
  settings->record = record;
  return settings;
}

// A listener on a free loopback port whose worker is `io`.
std::shared_ptr<Listener> listenerOn(asio::io_context& io) {
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  return std::make_shared<Listener>(std::move(acceptor), settingsOn(port));
}

TEST(TunnelRegistry, UpdateSeesTheListenersUntilCloseAllClosesThemAndRefusesEveryLaterChange) {
  asio::io_context io;  // the listeners' worker, run by the test's thread
  TunnelRegistry registry;
  const auto first = listenerOn(io), second = listenerOn(io);
  EXPECT_TRUE(registry.add(first));
  EXPECT_TRUE(registry.add(second));
  TunnelRegistry::Listeners seen;
  EXPECT_TRUE(registry.update([&](TunnelRegistry::Listeners& listeners) { seen = listeners; }));
  EXPECT_EQ(seen, (TunnelRegistry::Listeners{first, second}));

  const int port = first->acceptor().local_endpoint().port();
  std::optional<asio::error_code> acceptEnded;
  first->acceptor().async_accept([&](const asio::error_code& error, Tcp::socket) { acceptEnded = error; });
  registry.closeAll();
  EXPECT_TRUE(first->closed());
  EXPECT_TRUE(second->closed());
  // The sockets close on their worker: its pending accept ends as aborted, and the port refuses.
  io.run_for(5s);
  EXPECT_EQ(acceptEnded, asio::error::operation_aborted);
  EXPECT_FALSE(test::Conn::dial("127.0.0.1", port).valid());

  const auto late = listenerOn(io);
  EXPECT_FALSE(registry.add(late));
  EXPECT_EQ(late.use_count(), 1);  // nothing kept
  bool changed = false;
  EXPECT_FALSE(registry.update([&](TunnelRegistry::Listeners&) { changed = true; }));
  EXPECT_FALSE(changed);
}

// waitForStart on a thread of its own: ready once it returned. The thread shares the registry, so a wait
// that never returns fails the test without hanging it.
std::future<void> waitForStartAside(const std::shared_ptr<TunnelRegistry>& registry) {
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread([registry, returned = std::move(returned)]() mutable {
    registry->waitForStart();
    returned.set_value();
  }).detach();
  return done;
}

TEST(TunnelRegistry, WaitForStartReturnsOnceTheStartHasSettled) {
  auto registry = std::make_shared<TunnelRegistry>();
  std::future<void> early = waitForStartAside(registry);
  EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout);
  registry->startSettled();
  EXPECT_EQ(early.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waitForStartAside(registry).wait_for(10s), std::future_status::ready);
}

TEST(Listener, NewSettingsReachTheNextClientOnceTheWorkerTookThemAndAClientKeepsItsOwn) {
  asio::io_context io;
  const auto listener = listenerOn(io);
  const std::shared_ptr<const RunningTunnel> before = listener->settings();
  const int openBefore = openConnections.load();

  std::shared_ptr<const RunningTunnel> client = listener->settingsForClient();
  EXPECT_EQ(client.get(), before.get());
  EXPECT_EQ(openConnections.load(), openBefore + 1);

  const auto fresh = settingsOn(listener->acceptor().local_endpoint().port());
  std::future<void> taken = listener->replaceSettings(fresh);
  EXPECT_EQ(taken.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(listener->settingsForClient().get(), before.get());
  io.run_for(5s);
  EXPECT_EQ(taken.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(listener->settingsForClient().get(), fresh.get());

  // The client accepted before keeps its settings, and counts as open until it lets them go.
  EXPECT_EQ(client.get(), before.get());
  EXPECT_EQ(openConnections.load(), openBefore + 1);
  client.reset();
  EXPECT_EQ(openConnections.load(), openBefore);
}

}  // namespace
}  // namespace ferrygate
