/*
 * Checks a store of OpenSSL sessions through adding, finding and removing sessions made by hand.
 * TLS 1.3 sessions are refused, expired ones are not found, and a full store gives up its oldest
 * entry for a new one. A refused session still belongs to the test, and a found one is a reference
 * of its own, so both are freed here.
 */
#include "tunnel/session_store.h"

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

bool holds(SessionStore& store, const std::string& id) {
  SSL_SESSION* found = store.find(reinterpret_cast<const unsigned char*>(id.data()), id.size());
  SSL_SESSION_free(found);
  return found != nullptr;
}

TEST(SessionStore, KeepsTls12SessionsUntilTheyExpireOrTheOldestMustMakeRoom) {
  SessionStore store;
  SSL_SESSION* tls13 = session("ticketed", TLS1_3_VERSION);
  EXPECT_FALSE(store.add(tls13));  // it lives in its ticket
  SSL_SESSION_free(tls13);

  // Made 301 seconds ago with a lifetime of 300, so it has just run out.
  ASSERT_TRUE(store.add(session("expired", TLS1_2_VERSION, std::time(nullptr) - 301)));
  ASSERT_TRUE(store.add(session("first")));
  EXPECT_FALSE(holds(store, "expired"));
  EXPECT_TRUE(holds(store, "first"));

  // Starts at 1 because "first" already takes a place.
  for (size_t i = 1; i < SessionStore::kCapacity; ++i) ASSERT_TRUE(store.add(session("s" + std::to_string(i))));
  EXPECT_EQ(store.size(), SessionStore::kCapacity);
  ASSERT_TRUE(store.add(session("newest")));
  EXPECT_EQ(store.size(), SessionStore::kCapacity);
  EXPECT_FALSE(holds(store, "first"));
  EXPECT_TRUE(holds(store, "s1"));
  EXPECT_TRUE(holds(store, "newest"));

  SSL_SESSION* newest = store.find(reinterpret_cast<const unsigned char*>("newest"), 6);
  store.remove(newest);
  SSL_SESSION_free(newest);
  EXPECT_FALSE(holds(store, "newest"));
}

}  // namespace
}  // namespace ferrygate
