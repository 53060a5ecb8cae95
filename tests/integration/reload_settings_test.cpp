// SPDX-License-Identifier: BSD-2-Clause
// Reloads that change the daemon's own settings rather than its tunnels: "log", "metrics", "drain-timeout"
// and "reload-interval" are added, changed and removed by a reload as if the daemon had started with them.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/config_json.h"
#include "support/daemon.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/reload_peer.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// A plain tunnel to an echo backend, whose daemon settings each reload writes anew.
struct Settled {
  // Members are initialised in the order they are declared, and the daemon's first configuration
  // reads both the port and the backend's port, so these two must stay above the daemon.
  Server echo{echoBack};
  int port = freePort();
  Daemon daemon{withSettings({})};
  // Counts reload outcomes, failed ones included, because reloadAndWait is given the total to
  // expect since the daemon started, not one more.
  size_t reloads = 0;

  // Passing {} gives a null Json, which is skipped because update() accepts only an object; the
  // result is then the bare tunnel.
  Json withSettings(const Json& settings) const {
    Json config = configJson({tunnelJson(port, echo.port())});
    if (settings.is_object()) config.update(settings);
    return config;
  }
  // The file is rebuilt from the bare tunnel each time, so a setting left out of the argument is
  // removed, not kept. True means only that an outcome was reported: a failed reload gives it too,
  // so tests count kReloaded as well.
  bool reloadWith(const Json& settings) {
    writeConfig(daemon.dir(), withSettings(settings));
    return reloadAndWait(daemon, ++reloads);
  }
  size_t logLines() { return count(daemon.err(), "tunnel=\"" + tunnelLabel(port, echo.port()) + "\""); }
};

TEST(ReloadSettings, TheConnectionLogIsAddedAndRemoved) {
  Settled s;
  ASSERT_TRUE(s.daemon.started()) << s.daemon.err();
  ASSERT_EQ(roundTrip(s.port, "before"), "before");
  ASSERT_TRUE(s.reloadWith({{"log", "connections"}})) << s.daemon.err();
  EXPECT_EQ(count(s.daemon.err(), kReloaded), 1u) << s.daemon.err();
  EXPECT_EQ(s.logLines(), 0u);
  ASSERT_EQ(roundTrip(s.port, "logged"), "logged");
  // The client can have its echo before the daemon has written the line, hence the polling. The
  // six bytes of "logged" give the 6 in each direction below.
  EXPECT_TRUE(waitUntil([&] { return s.logLines() == 1; })) << s.daemon.err();
  EXPECT_NE(s.daemon.err().find("bytes_in=6 bytes_out=6"), std::string::npos) << s.daemon.err();

  ASSERT_TRUE(s.reloadWith({})) << s.daemon.err();
  ASSERT_EQ(roundTrip(s.port, "after"), "after");
  // A line that must not appear cannot be polled for, so a late one gets time to show; the count
  // stays at the 1 left by "logged".
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.logLines(), 1u) << s.daemon.err();
}

TEST(ReloadSettings, TheMetricsEndpointIsAddedMovedAndRemovedAndAPortInUseFailsTheReload) {
  Settled s;
  ASSERT_TRUE(s.daemon.started()) << s.daemon.err();
  const std::string accepted = series("connections_accepted_total", tunnelLabel(s.port, s.echo.port()));
  const int first = freePort(), second = freePort();
  ASSERT_TRUE(s.reloadWith({{"metrics", metricsJson(first)}})) << s.daemon.err();
  ASSERT_EQ(roundTrip(s.port, "counted"), "counted");
  // An endpoint that does not answer yields an empty page without the sample, which simply leads
  // to another try.
  EXPECT_TRUE(waitUntil([&] { return sampleValue(httpGet(first).value_or(""), accepted) == 1; }))
      << httpGet(first).value_or("no answer");

  ASSERT_TRUE(s.reloadWith({{"metrics", metricsJson(second)}})) << s.daemon.err();
  EXPECT_TRUE(waitUntil([&] { return !Conn::dial("127.0.0.1", first).valid(); })) << "the old endpoint still listens";
  EXPECT_EQ(sampleValue(httpGet(second).value_or(""), accepted), 1) << "the tunnel's counts go on";

  // Taken by another program: the reload fails as a whole, and the endpoint stays where it was.
  Server taken(echoBack);
  // This port is free, so a connection to it would show that the failed reload had been applied in
  // part.
  const int tunnels = freePort();
  Json moved = s.withSettings({{"metrics", metricsJson(taken.port())}});
  moved["tunnels"].push_back(tunnelJson(tunnels, s.echo.port()));
  writeConfig(s.daemon.dir(), moved);
  // The failed reload is an outcome too; counting it here keeps the next reloadWith waiting for
  // the fourth.
  ASSERT_TRUE(reloadAndWait(s.daemon, ++s.reloads)) << s.daemon.err();
  EXPECT_NE(s.daemon.err().find(kReloadFailed + "listen tcp 127.0.0.1:" + std::to_string(taken.port())),
            std::string::npos)
      << s.daemon.err();
  EXPECT_FALSE(Conn::dial("127.0.0.1", tunnels).valid()) << "a tunnel of the failed reload was started";
  EXPECT_TRUE(httpGet(second).has_value());

  ASSERT_TRUE(s.reloadWith({})) << s.daemon.err();
  EXPECT_TRUE(waitUntil([&] { return !Conn::dial("127.0.0.1", second).valid(); })) << "the endpoint still listens";
  EXPECT_EQ(roundTrip(s.port, "unmetered"), "unmetered");
  // Four outcomes, three of them successes: the endpoint added, moved and removed.
  EXPECT_EQ(count(s.daemon.err(), kReloaded), 3u) << s.daemon.err();
}

TEST(ReloadSettings, ADrainLimitAddedByAReloadLetsAnOpenRelayFinish) {
  Settled s;
  ASSERT_TRUE(s.daemon.started()) << s.daemon.err();
  ASSERT_TRUE(s.reloadWith({{"drain-timeout", 10}})) << s.daemon.err();
  Conn client = Conn::dial("127.0.0.1", s.port);
  ASSERT_TRUE(client.sendAll("first"));
  // The echo proves the relay is running before the signal; a completed dial alone would not.
  ASSERT_EQ(client.readExactly(5), "first");
  ::kill(s.daemon.child().pid(), SIGTERM);
  // Once new clients are refused, the shutdown has begun, so "second" really crosses a draining
  // relay.
  EXPECT_TRUE(waitUntil([&] { return !Conn::dial("127.0.0.1", s.port).valid(); }));
  ASSERT_TRUE(client.sendAll("second"));
  EXPECT_EQ(client.readExactly(6), "second") << "the relay was cut";
  client.close();
  EXPECT_EQ(s.daemon.child().wait(15s), std::optional<int>(0));
}

TEST(ReloadSettings, AReloadIntervalAddedByAReloadWatchesTheFiles) {
  Settled s;
  ASSERT_TRUE(s.daemon.started()) << s.daemon.err();
  ASSERT_TRUE(s.reloadWith({{"reload-interval", 1}})) << s.daemon.err();
  // A changed file is read again without a signal.
  const int added = freePort();
  // The interval is repeated because a file without it would switch the watching off again.
  Json next = s.withSettings({{"reload-interval", 1}});
  next["tunnels"].push_back(tunnelJson(added, s.echo.port()));
  std::this_thread::sleep_for(1100ms);  // a new modification time, for file systems that keep whole seconds
  writeConfig(s.daemon.dir(), next);
  // The signalled reload above was outcome 1, so the second can come only from the watch.
  ASSERT_TRUE(waitForOutcomes(s.daemon, 2)) << s.daemon.err();
  EXPECT_EQ(roundTrip(added, "watched"), "watched") << s.daemon.err();
}

}  // namespace
}  // namespace ferrygate::test
