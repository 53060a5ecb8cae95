// SPDX-License-Identifier: BSD-2-Clause
#include "observe/meters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ferrygate {
namespace {

// A bound belongs to the bucket it closes: 0.005 lands in bucket 0 and 0.0051 in bucket 1.
// Anything above the last bound, such as 11, gets the index one past the bounds.
TEST(Meters, HandshakeBucketsIncludeTheirUpperBound) {
  EXPECT_EQ(meter::handshakeBucket(0), 0u);
  EXPECT_EQ(meter::handshakeBucket(0.005), 0u);
  EXPECT_EQ(meter::handshakeBucket(0.0051), 1u);
  EXPECT_EQ(meter::handshakeBucket(10), kHandshakeBuckets.size() - 1);
  EXPECT_EQ(meter::handshakeBucket(11), kHandshakeBuckets.size());
}

TEST(Meters, IndexesDoNotOverlap) {
  EXPECT_LT(meter::relayBytes(RelayDirection::backendToClient), meter::kHandshakes);
  EXPECT_LT(meter::handshakes(TlsSide::connect), meter::kDialFailures);
  // Equality is stricter than the comparisons above: each range must start exactly where the one
  // before ends, with neither gap nor overlap.
  EXPECT_EQ(meter::kDialFailures + kDialFailureReasons, meter::handshakeFailures(TlsSide::listen, 0));
  EXPECT_EQ(meter::handshakeFailures(TlsSide::connect, kHandshakeFailureReasons - 1) + 1, meter::kHandshakeBucket);
}

// Each thread writes its own slot only; the totals are the sums over every slot.
TEST(Meters, TotalsSumEveryWorkersSlot) {
  constexpr size_t kWorkers = 4;
  constexpr uint64_t kAdds = 100000;
  TunnelMeters meters("<t>", kWorkers, {});
  std::vector<std::thread> threads;
  for (size_t w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&meters, w] {
      // This must come before the first mine(), which picks the slot by it.
      currentWorker = w;
      for (uint64_t i = 0; i < kAdds; ++i) {
        meters.mine(meter::kAccepted).add();
        // Each worker adds a different amount, so a slot left out or counted twice changes the
        // sum, here 1000000.
        meters.mine(meter::relayBytes(RelayDirection::clientToBackend)).add(w + 1);
      }
    });
  }
  // Joining first makes every add complete and visible to totals().
  for (std::thread& t : threads) t.join();
  const MeterTotals totals = meters.totals();
  EXPECT_EQ(totals[meter::kAccepted], kWorkers * kAdds);
  EXPECT_EQ(totals[meter::relayBytes(RelayDirection::clientToBackend)], kAdds * (1 + 2 + 3 + 4));
  EXPECT_EQ(totals[meter::kEnded], 0u);
}

}  // namespace
}  // namespace ferrygate
