// SPDX-License-Identifier: BSD-2-Clause
#include "limits/client_table.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace ferrygate {

namespace {

// Keeps, for each source address, its open connections and a token bucket for its rate, spread
// over shards that each have their own lock. admit finds or creates the entry, refills the bucket,
// decides, and then trims idle sources if the table is over its bound; release undoes one admitted
// connection. An entry is on its shard's idle list exactly when it has no open connection and the
// lock is free, and both methods must keep it so. The count of held sources is shared by all
// shards.
uint64_t mix(uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return value;
}

}  // namespace

SourceKey sourceKeyOf(const asio::ip::address& address) {
  if (address.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  return address.to_v6().to_bytes();
}

// Seeded per process, so that nobody can pick sources that all fall in one bucket.
size_t ClientTable::Hash::operator()(const SourceKey& source) const {
  uint64_t high = 0;
  uint64_t low = 0;
  std::memcpy(&high, source.data(), sizeof high);
  std::memcpy(&low, source.data() + sizeof high, sizeof low);
  return mix(mix(high ^ seed) ^ low);
}

ClientTable::ClientTable() : seed_(std::random_device{}() | (uint64_t{std::random_device{}()} << 32)) {
  for (auto& shard : shards_) shard = std::make_unique<Shard>(seed_);
}

ClientTable::Shard& ClientTable::shardOf(const SourceKey& source) {
  // Other bits than the buckets' own, mixed once more.
  return *shards_[mix(Hash{~seed_}(source)) % kClientTableShards];
}

// The caller holds the shard's lock and passes a node that is not on the list. Raw node pointers
// are sound because an unordered_map keeps its elements in place when it rehashes; only erasing
// ends them.
void ClientTable::Shard::linkIdle(Node* node) {
  node->second.older = newestIdle;
  node->second.newer = nullptr;
  if (newestIdle != nullptr) newestIdle->second.newer = node;
  newestIdle = node;
  if (oldestIdle == nullptr) oldestIdle = node;
}

void ClientTable::Shard::unlinkIdle(Node* node) {
  Entry& entry = node->second;
  (entry.older != nullptr ? entry.older->second.newer : oldestIdle) = entry.newer;
  (entry.newer != nullptr ? entry.newer->second.older : newestIdle) = entry.older;
  entry.older = entry.newer = nullptr;
}

Admission ClientTable::admit(const SourceKey& source, const ClientRules& rules,
                             std::chrono::steady_clock::time_point now) {
  Shard& shard = shardOf(source);
  Admission admission;
  // Held from lookup to count, so two workers cannot both take a source's last place.
  std::lock_guard lock(shard.mutex);
  auto [at, fresh] = shard.entries.try_emplace(source);
  Node* node = &*at;
  Entry& entry = node->second;
  const auto burst = static_cast<double>(rules.burst);
  if (fresh) {
    held_.fetch_add(1, std::memory_order_relaxed);
    entry.allowance = burst;
    entry.refilled = now;
  } else if (entry.open == 0) {
    shard.unlinkIdle(node);
  }
  if (rules.perSecond > 0) {
    const std::chrono::duration<double> waited = now - entry.refilled;
    // With a rate of 2 and a burst of 5, an allowance of 0.5 becomes 2.5 after one second and
    // stops at 5 after ten. `now` was read before the lock, so it may lie behind another worker's
    // refill; such a negative wait counts as zero.
    entry.allowance =
        std::min(burst, entry.allowance + std::max(0.0, waited.count()) * static_cast<double>(rules.perSecond));
    entry.refilled = std::max(now, entry.refilled);
  }
  // Tested before the rate, so a refusal for the limit spends no allowance.
  if (rules.maxConnections > 0 && entry.open >= rules.maxConnections) {
    admission.refusal = ClientRefusal::clientLimit;
  } else if (rules.perSecond > 0 && entry.allowance < 1) {
    admission.refusal = ClientRefusal::clientRate;
  } else {
    ++entry.open;
    if (rules.perSecond > 0) entry.allowance -= 1;
  }
  if (entry.open == 0) shard.linkIdle(node);  // a source refused by its rate, seen just now
  // Only this shard's idle sources can go, as only its lock is held. The node just seen is linked
  // last, so meeting it as the oldest means no other is left.
  while (held_.load(std::memory_order_relaxed) > rules.bound && shard.oldestIdle != nullptr &&
         shard.oldestIdle != node) {
    Node* oldest = shard.oldestIdle;
    shard.unlinkIdle(oldest);
    const SourceKey forgotten = oldest->first;  // erase by a key outside the node it frees
    shard.entries.erase(forgotten);
    held_.fetch_sub(1, std::memory_order_relaxed);
    ++admission.evicted;
  }
  return admission;
}

void ClientTable::release(const SourceKey& source, bool rated) {
  Shard& shard = shardOf(source);
  std::lock_guard lock(shard.mutex);
  const auto at = shard.entries.find(source);
  // The test also does the decrement: from 3 open it leaves 2 and returns, from 1 it reaches 0 and
  // goes on.
  if (at == shard.entries.end() || --at->second.open > 0) return;
  // Keeping the entry preserves its spent allowance; otherwise a source could reconnect to get a
  // full bucket.
  if (rated) {
    shard.linkIdle(&*at);
  } else {
    shard.entries.erase(at);
    held_.fetch_sub(1, std::memory_order_relaxed);
  }
}

size_t ClientTable::size() const { return held_.load(std::memory_order_relaxed); }

}  // namespace ferrygate
