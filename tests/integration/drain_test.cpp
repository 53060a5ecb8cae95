// The end after SIGINT, SIGTERM or SIGQUIT with "drain-timeout": listeners stop at once, open relays may
// finish within the limit, and a second signal ends the process at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/config_json.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// A daemon with one plain tunnel to an echo server and the given drain limit.
struct Draining {
  explicit Draining(int64_t seconds) {
    Json config = configJson({tunnelJson(port, echo.port())});
    config["drain-timeout"] = seconds;
    daemon = std::make_unique<Daemon>(config);
  }
  void signal(int number) { ::kill(daemon->child().pid(), number); }
  bool refusesNewClients() {
    return waitUntil([&] { return !Conn::dial("127.0.0.1", port).valid(); });
  }

  Server echo{echoBack};
  int port = freePort();
  std::unique_ptr<Daemon> daemon;
};

TEST(Drain, TransferStartedBeforeTheSignalCompletesAndNewClientsAreRefused) {
  Draining d(10);
  ASSERT_TRUE(d.daemon->started()) << d.daemon->err();
  Conn client = Conn::dial("127.0.0.1", d.port);
  const std::string data = randomBytes(64 << 20, 5);
  const size_t kFirst = 1 << 20;
  ASSERT_TRUE(client.sendAll(std::string_view(data).substr(0, kFirst)));
  std::string back = client.readExactly(kFirst);

  d.signal(SIGTERM);
  EXPECT_TRUE(d.refusesNewClients());
  std::thread sender([&] {
    client.sendAll(std::string_view(data).substr(kFirst));
    client.shutdownSend();
  });
  back += client.readAll();
  sender.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_EQ(checksum(back), checksum(data));
  client.close();

  EXPECT_EQ(d.daemon->child().wait(15s), std::optional<int>(0));
  EXPECT_TRUE(d.daemon->child().out().ends_with(")\n\n\n")) << d.daemon->child().out();
}

TEST(Drain, RelayStillOpenAtTheLimitIsCut) {
  Draining d(1);
  ASSERT_TRUE(d.daemon->started()) << d.daemon->err();
  Conn client = Conn::dial("127.0.0.1", d.port);
  ASSERT_TRUE(client.sendAll("hold"));
  ASSERT_EQ(client.readExactly(4), "hold");

  d.signal(SIGINT);
  EXPECT_EQ(d.daemon->child().wait(15s), std::optional<int>(0));
  EXPECT_TRUE(d.daemon->child().out().ends_with(")\n\n\n")) << d.daemon->child().out();
  EXPECT_TRUE(client.atEnd());
}

TEST(Drain, SecondSignalEndsAtOnce) {
  Draining d(3600);
  ASSERT_TRUE(d.daemon->started()) << d.daemon->err();
  Conn client = Conn::dial("127.0.0.1", d.port);
  ASSERT_TRUE(client.sendAll("hold"));
  ASSERT_EQ(client.readExactly(4), "hold");

  d.signal(SIGQUIT);
  ASSERT_TRUE(d.refusesNewClients());
  EXPECT_TRUE(d.daemon->child().running());  // still draining the open relay
  d.signal(SIGTERM);
  EXPECT_EQ(d.daemon->child().wait(15s), std::optional<int>(0));
  EXPECT_TRUE(d.daemon->child().out().ends_with(")\n\n\n")) << d.daemon->child().out();
}

}  // namespace
}  // namespace ferrygate::test
