// SPDX-License-Identifier: BSD-2-Clause
// limits/client_table.h — the sources a tunnel's per-client limits count: for each one its open connections
// and what is left of its rate allowance. One table serves every worker, so a source's count is exact
// whichever worker accepts its connections; it is split into shards by source, each under a lock of its own
// held for a few map steps, and bounded as a whole.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "hooks/connection_hooks.h"

namespace ferrygate {

// A source as the table knows it: an IPv6 address, an IPv4 one in its IPv4-mapped form.
using SourceKey = std::array<uint8_t, 16>;

SourceKey sourceKeyOf(const asio::ip::address& address);

// What one tunnel allows each source; a zero leaves that limit off.
struct ClientRules {
  int64_t maxConnections = 0;  // open at once
  int64_t perSecond = 0;       // new connections a second, on average
  int64_t burst = 0;           // new connections at once after a pause (the bucket's depth)
  size_t bound = 0;            // sources the table keeps
};

inline constexpr size_t kClientTableShards = 16;

// The table's answer to a new connection: none or why it is refused, and how many idle sources were
// forgotten to make room.
struct Admission {
  std::optional<ClientRefusal> refusal;
  uint64_t evicted = 0;
};

class ClientTable {
 public:
  ClientTable();
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  // Counts a new connection of `source` under `rules` when they let it in. A source with no connection open
  // is kept only while it holds rate state ("idle"); past the bound, the source's shard forgets its idle
  // source seen least recently first. A source with connections open is never forgotten, so its count stays
  // right: the table holds at most the bound plus the sources with connections open (and, for a moment, one
  // more per shard whose only idle source is the one just seen).
  Admission admit(const SourceKey& source, const ClientRules& rules, std::chrono::steady_clock::time_point now);
  // The end of a connection admit let in; `rated`: its rules had a rate, so the source stays as idle.
  void release(const SourceKey& source, bool rated);
  // Sources held now, over all shards.
  size_t size() const;

 private:
  struct Entry;
  using Node = std::pair<const SourceKey, Entry>;
  struct Entry {
    int64_t open = 0;
    double allowance = 0;  // connections it may open now under the rate
    std::chrono::steady_clock::time_point refilled;
    Node* older = nullptr;  // the idle list, oldest first; both null while busy (or alone in the list)
    Node* newer = nullptr;
  };
  struct Hash {
    uint64_t seed;
    size_t operator()(const SourceKey& source) const;
  };
  struct alignas(64) Shard {
    explicit Shard(uint64_t seed) : entries(0, Hash{seed}) {}
    mutable std::mutex mutex;
    std::unordered_map<SourceKey, Entry, Hash> entries;
    Node* oldestIdle = nullptr;
    Node* newestIdle = nullptr;

    void linkIdle(Node* node);
    void unlinkIdle(Node* node);
  };

  Shard& shardOf(const SourceKey& source);

  uint64_t seed_;
  std::array<std::unique_ptr<Shard>, kClientTableShards> shards_;
  // Sources held over all shards: written when a source comes or goes, not when a known one connects again.
  std::atomic<size_t> held_{0};
};

}  // namespace ferrygate
