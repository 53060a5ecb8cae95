// SPDX-License-Identifier: BSD-2-Clause
#include "tls/session_store.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace ferrygate {
namespace {

// A session of `version` with the id `id`, made at `made` (seconds since the epoch) for 300 seconds.
SSL_SESSION* session(const std::string& id, int version = TLS1_2_VERSION, time_t made = std::time(nullptr)) {
  SSL_SESSION* s = SSL_SESSION_new();
  SSL_SESSION_set1_id(s, reinterpret_cast<const unsigned char*>(id.data()), static_cast<unsigned>(id.size()));
  SSL_SESSION_set_protocol_version(s, version);
  SSL_SESSION_set_time(s, static_cast<long>(made));
  SSL_SESSION_set_timeout(s, 300);
  return s;
}

bool holds(SessionStore& store, const std::string& id, size_t part = 0) {
  SSL_SESSION* found = store.find(part, reinterpret_cast<const unsigned char*>(id.data()), id.size());
  SSL_SESSION_free(found);
  return found != nullptr;
}

TEST(SessionStore, KeepsTls12SessionsUntilTheyExpireOrTheOldestMustMakeRoom) {
  SessionStore store;
  SSL_SESSION* tls13 = session("ticketed", TLS1_3_VERSION);
  EXPECT_FALSE(store.add(0, tls13));  // it lives in its ticket
  SSL_SESSION_free(tls13);

  ASSERT_TRUE(store.add(0, session("expired", TLS1_2_VERSION, std::time(nullptr) - 301)));
  ASSERT_TRUE(store.add(0, session("first")));
  EXPECT_FALSE(holds(store, "expired"));
  EXPECT_TRUE(holds(store, "first"));

  for (size_t i = 1; i < SessionStore::kCapacity; ++i) ASSERT_TRUE(store.add(0, session("s" + std::to_string(i))));
  EXPECT_EQ(store.size(), SessionStore::kCapacity);
  ASSERT_TRUE(store.add(0, session("newest")));
  EXPECT_EQ(store.size(), SessionStore::kCapacity);
  EXPECT_FALSE(holds(store, "first"));
  EXPECT_TRUE(holds(store, "s1"));
  EXPECT_TRUE(holds(store, "newest"));

  SSL_SESSION* newest = store.find(0, reinterpret_cast<const unsigned char*>("newest"), 6);
  store.remove(0, newest);
  SSL_SESSION_free(newest);
  EXPECT_FALSE(holds(store, "newest"));
}

// Each worker's part holds its share of the capacity, and every worker finds and removes the sessions of all.
TEST(SessionStore, EachPartKeepsItsShareAndEveryPartFindsThemAll) {
  SessionStore store(2);
  const size_t share = SessionStore::kCapacity / 2;
  for (size_t i = 0; i < share; ++i) ASSERT_TRUE(store.add(1, session("b" + std::to_string(i))));
  for (size_t i = 0; i <= share; ++i) ASSERT_TRUE(store.add(0, session("a" + std::to_string(i))));
  EXPECT_EQ(store.size(), 2 * share);
  EXPECT_FALSE(holds(store, "a0", 0));  // part 0's oldest made room in part 0 alone
  EXPECT_TRUE(holds(store, "b0", 0));
  EXPECT_TRUE(holds(store, "a1", 1));

  SSL_SESSION* other = store.find(1, reinterpret_cast<const unsigned char*>("a1"), 2);
  store.remove(1, other);
  SSL_SESSION_free(other);
  EXPECT_FALSE(holds(store, "a1", 0));
}

}  // namespace
}  // namespace ferrygate
