// SPDX-License-Identifier: BSD-2-Clause
// The end after SIGINT, SIGTERM or SIGQUIT with "drain-timeout": listeners stop at once, open relays may
// finish within the limit, and a second signal ends the process at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/case_name.h"
#include "support/config_json.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/stream_peer.h"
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

// A backend that reads an upload until its stream ends, and tells how it ended.
class UploadSink {
 public:
  UploadSink()
      : server_([this](Conn& conn) {
          StreamPeer peer(conn, nullptr, true);
          const std::string first = peer.receive(1);
          relaying_ = !first.empty();
          const Received got = peer.receiveAll();
          std::lock_guard lock(mutex_);
          end_ = got.end;
          size_ = got.data.size();
          ended_ = true;
        }) {}
  int port() const { return server_.port(); }
  // The upload's first byte has come through the relay.
  bool relaying() const { return relaying_; }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  StreamEnd end() {
    std::lock_guard lock(mutex_);
    return end_;
  }

 private:
  std::atomic<bool> relaying_{false};
  std::mutex mutex_;
  bool ended_ = false;
  StreamEnd end_ = StreamEnd::other;
  size_t size_ = 0;
  Server server_;
};

struct CutCase {
  std::string name;
  int64_t drainSeconds;
  std::vector<int> signals;  // sent one after another, the first once the upload is under way
};

class CutAtTheEnd : public ::testing::TestWithParam<CutCase> {};

// However the process ends, an upload it cuts reaches the backend as a reset, never as a complete stream,
// and the client's side is reset too; the cut relay gets its log line.
TEST_P(CutAtTheEnd, RelaysAreResetAndLogged) {
  const CutCase& c = GetParam();
  UploadSink sink;
  const int port = freePort();
  Json config = configJson({tunnelJson(port, sink.port())});
  config["log"] = "connections";
  if (c.drainSeconds > 0) config["drain-timeout"] = c.drainSeconds;
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();
  Conn conn = Conn::dial("127.0.0.1", port);
  StreamPeer client(conn, nullptr, false);
  ASSERT_TRUE(client.send(randomBytes(256 << 10, 7)));
  ASSERT_TRUE(waitUntil([&] { return sink.relaying(); }));

  for (const int number : c.signals) {
    ::kill(daemon.child().pid(), number);
    if (c.drainSeconds > 0) {
      ASSERT_TRUE(daemon.waitForReports("draining 1 connections for up to", 1)) << daemon.err();
    }
  }
  EXPECT_EQ(daemon.child().wait(15s), std::optional<int>(0));
  EXPECT_TRUE(waitUntil([&] { return sink.ended(); }));
  EXPECT_EQ(sink.end(), StreamEnd::reset) << "the cut upload looked complete to the backend";
  EXPECT_EQ(client.receiveAll().end, StreamEnd::reset);
  const std::string& err = daemon.child().err();
  EXPECT_EQ(count(err, " end=drain\n"), 1u) << err;
  if (c.drainSeconds > 0) {
    EXPECT_EQ(count(err, "draining 1 connections for up to " + std::to_string(c.drainSeconds) + " s\n"), 1u) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Drain, CutAtTheEnd,
                         ::testing::Values(CutCase{"without_a_drain", 0, {SIGTERM}},
                                           CutCase{"at_the_drain_limit", 1, {SIGTERM}},
                                           CutCase{"at_the_second_signal", 3600, {SIGQUIT, SIGTERM}}),
                         ByCaseName());

}  // namespace
}  // namespace ferrygate::test
