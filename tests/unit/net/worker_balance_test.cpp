// SPDX-License-Identifier: BSD-2-Clause
#include "net/worker_balance.h"

#include <gtest/gtest.h>

#include <vector>

namespace ferrygate {
namespace {

std::vector<size_t> placeAll(WorkerBalance& balance, std::vector<WorkerShare>& held, size_t accepting, int times) {
  std::vector<size_t> placed;
  for (int i = 0; i < times; ++i) placed.push_back(held.emplace_back(balance.place(accepting)).worker());
  return placed;
}

TEST(WorkerBalance, AFewClientsGoWhereNoneAreYet) {
  Workers workers(3);
  WorkerBalance balance;
  balance.setUp(workers);
  std::vector<WorkerShare> held;
  EXPECT_EQ(placeAll(balance, held, 0, 6), (std::vector<size_t>{0, 1, 2, 0, 1, 2}));
}

void fillEvenly(WorkerBalance& balance, std::vector<WorkerShare>& held, size_t workers, int each) {
  for (int round = 0; round < each; ++round) {
    for (size_t worker = 0; worker < workers; ++worker) placeAll(balance, held, worker, 1);
  }
}

// A few long-lived clients stay exactly even, one worker each in turn.
TEST(WorkerBalance, AFewClientsEachMoveToTheLeastLoaded) {
  Workers workers(3);
  WorkerBalance balance;
  balance.setUp(workers);
  std::vector<WorkerShare> held;
  fillEvenly(balance, held, 3, WorkerBalance::kFew - 1);
  EXPECT_EQ(placeAll(balance, held, 0, 3), (std::vector<size_t>{0, 1, 2}));
}

// Past a few, a quarter and the swing of the accept batches above the least loaded is still even enough: many
// short connections are not moved about.
TEST(WorkerBalance, ManyClientsMoveOnlyWhenAQuarterAndASwingAboveTheLeastLoaded) {
  Workers workers(3);
  WorkerBalance balance;
  balance.setUp(workers);
  std::vector<WorkerShare> held;
  fillEvenly(balance, held, 3, 8);
  const int stay = 8 / 4 + WorkerBalance::kSwing + 1;  // up to 8 + 2 + 8 held, then one more
  std::vector<size_t> expected(stay, 0);
  expected.push_back(1);
  EXPECT_EQ(placeAll(balance, held, 0, stay + 1), expected);
}

TEST(WorkerBalance, AnEndedClientLeavesItsWorkersCount) {
  Workers workers(2);
  WorkerBalance balance;
  balance.setUp(workers);
  std::vector<WorkerShare> held;
  placeAll(balance, held, 0, 2);  // one on each worker
  held.pop_back();                // worker 1's ends
  EXPECT_EQ(placeAll(balance, held, 0, 1), std::vector<size_t>{1});
}

TEST(WorkerBalance, WithoutSetUpClientsStayWhereAccepted) {
  WorkerBalance balance;
  std::vector<WorkerShare> held;
  EXPECT_EQ(placeAll(balance, held, 3, 2), (std::vector<size_t>{3, 3}));
}

}  // namespace
}  // namespace ferrygate
