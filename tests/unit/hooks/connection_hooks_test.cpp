// SPDX-License-Identifier: BSD-2-Clause
// The hook list of one connection, built from a tunnel's features with recording hooks: which features
// take part, the order each event reaches them in, the reasons they are told and whose counters the relay
// gets.
#include "hooks/connection_hooks.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/net.h"
#include "support/case_name.h"
#include "support/net.h"
#include "support/recording_hook.h"

namespace ferrygate {
namespace {

// The hooks of one connection of a tunnel with `features`, which record into `record`.
struct HookedConnection {
  // Building the list already opens the hooks, which is why tests find "a: open" and "b: open" in
  // the record before they send an event. The socket handed over is never connected; the tests
  // need it only as an argument.
  HookedConnection(test::HookRecord& record, const std::function<TunnelFeatures(test::HookRecord&)>& features)
      : hooks(features(record), client, ClientOrigin{}) {}

  // The order of these members matters: the socket needs the context, and the hooks are given the
  // socket. Destruction runs the other way round, so the hooks are freed while the socket still
  // exists.
  asio::io_context io;
  Tcp::socket client{io};
  ConnectionHooks hooks;
};

// "a" and "b" open hooks; "silent", between them, opens none.
TunnelFeatures twoHooksAndASilentFeature(test::HookRecord& record) {
  // The last argument, false, makes "silent" open no hook. Placed between the other two, it would
  // show up in the middle of the expected events if the list took it in.
  return {std::make_shared<test::RecordingFeature>(record, "a"),
          std::make_shared<test::RecordingFeature>(record, "silent", RelayCounters{}, false),
          std::make_shared<test::RecordingFeature>(record, "b")};
}

TEST(HookList, EveryEventReachesEveryHookInTheOrderOfTheFeatures) {
  test::HookRecord record;
  // Held by pointer so that the test can free the list halfway and still read the record, which
  // outlives it.
  auto connection = std::make_unique<HookedConnection>(record, twoHooksAndASilentFeature);
  ConnectionHooks& hooks = connection->hooks;
  hooks.handshakeStarting();
  // An empty error code stands for success and is recorded as "done".
  hooks.handshakeEnded({}, nullptr);
  hooks.backendConnected(connection->client);
  hooks.backendHandshakeDone();
  // The two byte counts differ so that a swap would show: 4 to the backend is recorded as "4 in",
  // 7 to the client as "7 out".
  hooks.relayEnded({.toBackend = 4, .toClient = 7, .end = RelayEnd::idle});
  std::vector<std::string> expected{"a: open",
                                    "b: open",
                                    "a: handshake starting",
                                    "b: handshake starting",
                                    "a: handshake ended: done",
                                    "b: handshake ended: done",
                                    "a: backend connected",
                                    "b: backend connected",
                                    "a: backend handshake done",
                                    "b: backend handshake done",
                                    "a: relay ended: 4 in, 7 out, idle",
                                    "b: relay ended: 4 in, 7 out, idle"};
  EXPECT_EQ(record.events(), expected);

  // The hooks are freed with the list, each once.
  connection.reset();
  // The order in which the two hooks are freed is left open: the last two events are sorted before
  // they are compared. The size check has to come first, since it ensures those two entries exist:
  // 12 expected events plus 2 make 14, so the freed ones sit at 12 and 13.
  std::vector<std::string> events = record.events();
  ASSERT_EQ(events.size(), expected.size() + 2);
  std::sort(events.end() - 2, events.end());
  EXPECT_EQ(events[expected.size()], "a: freed");
  EXPECT_EQ(events[expected.size() + 1], "b: freed");
}

// The error of a real dial to a port nothing listens on.
DialError refusedDial() {
  asio::io_context io;
  // This text is replaced only when the dial fails; a dial that unexpectedly succeeds returns it
  // to the caller.
  DialError failure{{"the dial succeeded"}};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        DialResult dialled = co_await dialTcp("127.0.0.1", test::freePort(), Deadline::afterSeconds(5));
        if (!dialled) failure = dialled.error();
      },
      asio::detached);
  // Returns when the coroutine has finished, so the references it captured stay valid and the
  // error is set before it is returned. The five-second deadline keeps the dial from holding this
  // up for long.
  io.run();
  return failure;
}

struct ReasonCase {
  const char* name;
  // A function rather than a value, as the rows call different methods of the list: handshakeEnded
  // or dialFailed.
  std::function<void(ConnectionHooks&)> event;
  const char* told;  // what each hook records
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class HookListReasons : public testing::TestWithParam<ReasonCase> {};

TEST_P(HookListReasons, EveryHookIsToldTheReason) {
  test::HookRecord record;
  HookedConnection connection(record, twoHooksAndASilentFeature);
  GetParam().event(connection.hooks);
  const std::string told = GetParam().told;
  // The whole record is compared, so a reason told twice, told to one hook only or told by
  // "silent" fails the case.
  EXPECT_EQ(record.events(), (std::vector<std::string>{"a: open", "b: open", "a: " + told, "b: " + told}));
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionHooks, HookListReasons,
    testing::Values(ReasonCase{"a handshake the client left",
                               [](ConnectionHooks& hooks) { hooks.handshakeEnded(asio::error::eof, nullptr); },
                               "handshake ended: eof"},
                    ReasonCase{"a handshake cut by its time limit",
                               [](ConnectionHooks& hooks) { hooks.handshakeEnded(asio::error::timed_out, nullptr); },
                               "handshake ended: timeout"},
                    ReasonCase{"a refused dial", [](ConnectionHooks& hooks) { hooks.dialFailed(refusedDial()); },
                               "dial failed: refused"},
                    ReasonCase{"a dial cut by its time limit",
                               [](ConnectionHooks& hooks) {
                                 // Put together by hand, so that the case need not wait for a real
                                 // time limit to run out.
                                 hooks.dialFailed(DialError{timeoutError("dial", "127.0.0.1:1"), DialFailure::timeout});
                               },
                               "dial failed: timeout"}),
    test::ByCaseName());

// The answer is "one way", third in the list: "silent" has counters but opens no hook, and
// "uncounted" has a hook but no counters. "both ways" comes too late to be asked.
TEST(HookList, TheRelayCountsIntoTheFirstHookThatKeepsCounters) {
  OwnedCounter first, second, third;
  test::HookRecord record;
  HookedConnection connection(record, [&](test::HookRecord& into) -> TunnelFeatures {
    return {std::make_shared<test::RecordingFeature>(into, "silent", RelayCounters{&third, &third}, false),
            std::make_shared<test::RecordingFeature>(into, "uncounted"),
            std::make_shared<test::RecordingFeature>(into, "one way", RelayCounters{nullptr, &first}),
            std::make_shared<test::RecordingFeature>(into, "both ways", RelayCounters{&second, &second})};
  });
  const RelayCounters counters = connection.hooks.counters();
  // Null, not &second: both directions come from the same hook, and one it doesn't count isn't
  // filled in from a later hook.
  EXPECT_EQ(counters.toBackend, nullptr);
  EXPECT_EQ(counters.toClient, &first);

  // With no counters in any hook, both directions are null.
  HookedConnection uncounted(record, twoHooksAndASilentFeature);
  EXPECT_EQ(uncounted.hooks.counters().toBackend, nullptr);
  EXPECT_EQ(uncounted.hooks.counters().toClient, nullptr);
}

}  // namespace
}  // namespace ferrygate
