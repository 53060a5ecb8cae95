/*
 * Checks which worker a new client is given, based on how many each worker holds. place() takes
 * the accepting worker and gives a share that counts the client for as long as it lives, so the
 * tests keep shares in a vector and drop one to end a client.
 */
#include "tunnel/worker_balance.h"

#include <gtest/gtest.h>

#include <vector>

namespace ferrygate {
namespace {

// The shares move when the vector grows, and the counts must survive that.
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

// A quarter above the least loaded worker is still even enough: many short connections are not moved about.
TEST(WorkerBalance, ManyClientsMoveOnlyWhenAQuarterAboveTheLeastLoaded) {
  Workers workers(3);
  WorkerBalance balance;
  balance.setUp(workers);
  std::vector<WorkerShare> held;
  for (int round = 0; round < 8; ++round) {
    for (size_t worker = 0; worker < 3; ++worker) placeAll(balance, held, worker, 1);
  }
  // Each worker holds 8 clients by now. Worker 0 keeps new ones at 8, 9 and 10, since 10 is
  // exactly a quarter above 8; at 11 the next goes to worker 1.
  EXPECT_EQ(placeAll(balance, held, 0, 4), (std::vector<size_t>{0, 0, 0, 1}));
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

// Worker 3 is returned although no workers were ever given.
TEST(WorkerBalance, WithoutSetUpClientsStayWhereAccepted) {
  WorkerBalance balance;
  std::vector<WorkerShare> held;
  EXPECT_EQ(placeAll(balance, held, 3, 2), (std::vector<size_t>{3, 3}));
}

}  // namespace
}  // namespace ferrygate
