// SPDX-License-Identifier: BSD-2-Clause
// tls/session_store.h — the sessions TLS 1.2 clients resume by their id, held once for all the worker
// contexts of one listener: a client that comes back to another worker still finds its session. Each worker
// keeps the sessions it made in a part of its own, so that storing and dropping them, the work of every full
// handshake once the store is full, stays on that worker's lock and memory.
#pragma once
#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace ferrygate {

class SessionStore {
 public:
  // As many sessions as OpenSSL's own cache holds by default, shared out evenly among the parts; the oldest
  // of a part make room.
  static constexpr size_t kCapacity = 20 * 1024;

  explicit SessionStore(size_t parts = 1);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;
  ~SessionStore();

  // Makes `ctx` keep its server sessions in part `part` of `store` instead of in a cache of its own.
  static MaybeError serve(SSL_CTX* ctx, std::shared_ptr<SessionStore> store, size_t part);

  // Takes over the reference to `session`; false when it is not kept (a TLS 1.3 session lives in its ticket).
  bool add(size_t part, SSL_SESSION* session);
  // A new reference to the session with this id, looked for in `part` first, or null.
  SSL_SESSION* find(size_t part, const unsigned char* id, size_t length);
  void remove(size_t part, SSL_SESSION* session);
  size_t size();

 private:
  struct Id {
    std::array<unsigned char, SSL_MAX_SSL_SESSION_ID_LENGTH> bytes{};
    size_t length = 0;
    bool operator==(const Id& other) const { return view() == other.view(); }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), length}; }
  };
  struct IdHash {
    size_t operator()(const Id& id) const { return std::hash<std::string_view>{}(id.view()); }
  };
  using Order = std::list<std::pair<Id, SSL_SESSION*>>;
  // One worker's sessions, on a cache line of their own.
  struct alignas(64) Part {
    std::mutex lock;
    Order order;  // oldest first
    std::unordered_map<Id, Order::iterator, IdHash> byId;
  };

  static bool idOf(const unsigned char* bytes, size_t length, Id& id);
  static bool idOf(const SSL_SESSION* session, Id& id);
  Part& part(size_t index) { return *parts_[index % parts_.size()]; }
  // `attempt` on part `index`, then on the others, until one succeeds; its result.
  template <typename Attempt>
  auto ownPartFirst(size_t index, Attempt attempt);
  SSL_SESSION* findIn(Part& part, const Id& id);
  bool removeFrom(Part& part, const Id& id, SSL_SESSION* session);
  void dropExpired(Part& part, long now);
  static void drop(Part& part, Order::iterator entry);

  std::vector<std::unique_ptr<Part>> parts_;
  size_t capacityPerPart_ = 1;
};

}  // namespace ferrygate
