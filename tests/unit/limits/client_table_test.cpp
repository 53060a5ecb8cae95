// SPDX-License-Identifier: BSD-2-Clause
// The table of per-client counts: exact limits under threads that admit and release at once, the rate's
// bucket on a clock of the test's own, and the bound on idle sources.
#include "limits/client_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ferrygate {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

SourceKey v4(uint32_t address) { return sourceKeyOf(asio::ip::address_v4(address)); }

TEST(ClientTable, SourceKeysOfBothFamilies) {
  EXPECT_EQ(sourceKeyOf(asio::ip::make_address("192.0.2.1")), sourceKeyOf(asio::ip::make_address("::ffff:192.0.2.1")));
  EXPECT_NE(sourceKeyOf(asio::ip::make_address("192.0.2.1")), sourceKeyOf(asio::ip::make_address("::192.0.2.1")));
}

// Threads that each hold at most a few connections of one source at once never see the limit passed,
// and every release gives its place back.
TEST(ClientTable, LimitIsExactAcrossThreads) {
  ClientTable table;
  const ClientRules rules{.maxConnections = 4, .bound = 1000};
  const SourceKey source = v4(0x0a000001);
  std::atomic<int> open{0};
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (table.admit(source, rules, Clock::now()).refusal) continue;
        if (open.fetch_add(1) + 1 > rules.maxConnections) ++passed;
        open.fetch_sub(1);
        table.release(source, false);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(passed, 0);
  EXPECT_EQ(table.size(), 0u);  // no rate: a source with nothing open is not kept
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(table.admit(source, rules, Clock::now()).refusal) << i;
  EXPECT_EQ(table.admit(source, rules, Clock::now()).refusal, ClientRefusal::clientLimit);
}

TEST(ClientTable, BucketRefillsAtTheRate) {
  ClientTable table;
  const ClientRules rules{.perSecond = 2, .burst = 3, .bound = 1000};
  const SourceKey source = v4(0x0a000002);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(table.admit(source, rules, start).refusal) << i;
    table.release(source, true);
  }
  EXPECT_EQ(table.admit(source, rules, start).refusal, ClientRefusal::clientRate);
  EXPECT_EQ(table.admit(source, rules, start + 400ms).refusal, ClientRefusal::clientRate);
  EXPECT_FALSE(table.admit(source, rules, start + 500ms).refusal);
  // A long pause fills the bucket to its depth, no further.
  const Clock::time_point later = start + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(table.admit(source, rules, later).refusal) << i;
  EXPECT_EQ(table.admit(source, rules, later).refusal, ClientRefusal::clientRate);
  // Another source has a bucket of its own.
  EXPECT_FALSE(table.admit(v4(0x0a000003), rules, later).refusal);
}

// Idle sources past the bound are forgotten; a source with a connection open never is, so its count stays.
TEST(ClientTable, IdleSourcesAreForgottenWithinTheBound) {
  ClientTable table;
  const ClientRules rules{.maxConnections = 1, .perSecond = 1, .burst = 1, .bound = 40};
  const Clock::time_point now = Clock::now();
  const SourceKey busy = v4(0x0b000001);
  const SourceKey idle = v4(0x0b000002);
  ASSERT_FALSE(table.admit(busy, rules, now).refusal);
  ASSERT_FALSE(table.admit(idle, rules, now).refusal);
  table.release(idle, true);
  ASSERT_EQ(table.admit(idle, rules, now).refusal, ClientRefusal::clientRate);
  uint64_t evicted = 0;
  for (uint32_t i = 0; i < 5000; ++i) {
    const SourceKey other = v4(0x0c000000 + i);
    evicted += table.admit(other, rules, now).evicted;
    table.release(other, true);
    EXPECT_LE(table.size(), rules.bound + kClientTableShards) << i;
  }
  EXPECT_GE(evicted, 5000u + 2 - rules.bound - kClientTableShards);
  EXPECT_FALSE(table.admit(idle, rules, now).refusal);  // forgotten: a full bucket again
  EXPECT_EQ(table.admit(busy, rules, now + 1h).refusal, ClientRefusal::clientLimit);
}

}  // namespace
}  // namespace ferrygate
