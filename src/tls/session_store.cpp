// SPDX-License-Identifier: BSD-2-Clause
#include "tls/session_store.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "config/ossl.h"

namespace ferrygate {

namespace {

// What a context's ex_data holds: the store and the part its sessions go to.
struct StoreUse {
  // Each context holds a share, so the store lives until the last context using it is freed.
  std::shared_ptr<SessionStore> store;
  size_t part;
};

// OpenSSL calls this when a context is freed; deleting the use gives up its share of the store.
void freeUse(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<StoreUse*>(ptr); }

// The slot number is registered once, on first use, and is the same for every context in the
// process.
int useIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeUse);
  return index;
}

StoreUse& useOf(SSL_CTX* ctx) { return *static_cast<StoreUse*>(SSL_CTX_get_ex_data(ctx, useIndex())); }

int added(SSL* ssl, SSL_SESSION* session) {
  StoreUse& use = useOf(SSL_get_SSL_CTX(ssl));
  // Returning 1 tells OpenSSL that its reference to the session now belongs to the store; on 0
  // OpenSSL releases that reference itself.
  return use.store->add(use.part, session) ? 1 : 0;
}

SSL_SESSION* found(SSL* ssl, const unsigned char* id, int length, int* copy) {
  *copy = 0;  // the reference is taken under the store's lock
  StoreUse& use = useOf(SSL_get_SSL_CTX(ssl));
  return use.store->find(use.part, id, static_cast<size_t>(length));
}

void removed(SSL_CTX* ctx, SSL_SESSION* session) {
  StoreUse& use = useOf(ctx);
  use.store->remove(use.part, session);
}

}  // namespace

SessionStore::SessionStore(size_t parts) {
  // At least one part must exist, because part() takes the index modulo their number. With 8 parts
  // each holds 20480 / 8 = 2560 sessions; with 3 the division rounds down to 6826.
  const size_t count = std::max<size_t>(parts, 1);
  capacityPerPart_ = std::max<size_t>(kCapacity / count, 1);
  for (size_t i = 0; i < count; ++i) parts_.push_back(std::make_unique<Part>());
}

SessionStore::~SessionStore() {
  for (auto& part : parts_) {
    for (auto& [id, session] : part->order) SSL_SESSION_free(session);
  }
}

MaybeError SessionStore::serve(SSL_CTX* ctx, std::shared_ptr<SessionStore> store, size_t part) {
  auto use = std::make_unique<StoreUse>(StoreUse{std::move(store), part});
  delete static_cast<StoreUse*>(SSL_CTX_get_ex_data(ctx, useIndex()));
  if (SSL_CTX_set_ex_data(ctx, useIndex(), use.get()) != 1) return opensslError("tls: share the session cache");
  // From here freeUse deletes it with the context; until the slot is set, the unique_ptr still
  // frees it on the error return.
  use.release();
  // NO_INTERNAL stops OpenSSL from storing or looking up sessions in the context's own cache, so
  // the three callbacks below are the only way to them.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx, added);
  SSL_CTX_sess_set_get_cb(ctx, found);
  SSL_CTX_sess_set_remove_cb(ctx, removed);
  return std::nullopt;
}

bool SessionStore::idOf(const unsigned char* bytes, size_t length, Id& id) {
  // A session without an id cannot be looked up, and a longer one would overrun the fixed array.
  if (length == 0 || length > id.bytes.size()) return false;
  std::memcpy(id.bytes.data(), bytes, length);
  id.length = length;
  return true;
}

bool SessionStore::idOf(const SSL_SESSION* session, Id& id) {
  unsigned int length = 0;
  const unsigned char* bytes = SSL_SESSION_get_id(session, &length);
  return idOf(bytes, length, id);
}

template <typename Attempt>
auto SessionStore::ownPartFirst(size_t index, Attempt attempt) {
  Part& own = part(index);
  // A result counts as success when it converts to true: a non-null session or `true`. Each
  // attempt locks and unlocks its own part, so two part locks are never held together and workers
  // searching in different orders cannot deadlock.
  if (auto done = attempt(own)) return done;
  for (auto& other : parts_) {
    if (other.get() == &own) continue;
    if (auto done = attempt(*other)) return done;
  }
  return decltype(attempt(own)){};
}

bool SessionStore::add(size_t index, SSL_SESSION* session) {
  Id id;
  // Rejected before anything is stored, so the caller keeps its reference.
  if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION || !idOf(session, id)) return false;
  Part& mine = part(index);
  std::lock_guard<std::mutex> held(mine.lock);
  dropExpired(mine, static_cast<long>(std::time(nullptr)));
  // An entry with the same id goes before the capacity check, so replacing a session in a full
  // part does not also push out the oldest one. It must go anyway: emplace on the map would keep
  // the old iterator.
  if (auto old = mine.byId.find(id); old != mine.byId.end()) drop(mine, old->second);
  if (mine.order.size() >= capacityPerPart_) drop(mine, mine.order.begin());
  mine.order.emplace_back(id, session);
  // List iterators stay valid while other entries come and go, so the map can hold them.
  mine.byId.emplace(id, std::prev(mine.order.end()));
  return true;
}

SSL_SESSION* SessionStore::find(size_t index, const unsigned char* bytes, size_t length) {
  Id id;
  if (!idOf(bytes, length, id)) return nullptr;
  return ownPartFirst(index, [&](Part& part) { return findIn(part, id); });
}

void SessionStore::remove(size_t index, SSL_SESSION* session) {
  Id id;
  if (idOf(session, id)) ownPartFirst(index, [&](Part& part) { return removeFrom(part, id, session); });
}

// Parts are locked one after another, so under load the total is not a snapshot of a single
// moment.
size_t SessionStore::size() {
  size_t total = 0;
  for (auto& part : parts_) {
    std::lock_guard<std::mutex> held(part->lock);
    total += part->order.size();
  }
  return total;
}

SSL_SESSION* SessionStore::findIn(Part& part, const Id& id) {
  std::lock_guard<std::mutex> held(part.lock);
  auto entry = part.byId.find(id);
  if (entry == part.byId.end()) return nullptr;
  SSL_SESSION* session = entry->second->second;
  // The caller's reference is taken before the lock is released; otherwise another worker could
  // drop the entry and free the session first.
  SSL_SESSION_up_ref(session);
  return session;
}

bool SessionStore::removeFrom(Part& part, const Id& id, SSL_SESSION* session) {
  std::lock_guard<std::mutex> held(part.lock);
  auto entry = part.byId.find(id);
  // The pointer is compared too, so that a different session stored under the same id stays.
  if (entry == part.byId.end() || entry->second->second != session) return false;
  drop(part, entry->second);
  return true;
}

// Sessions share one lifetime and are added in time order, so the expired ones are the oldest.
void SessionStore::dropExpired(Part& part, long now) {
  while (!part.order.empty()) {
    SSL_SESSION* oldest = part.order.front().second;
    // A session of time 1000 and timeout 300 is kept at 1299 and dropped at 1300.
    if (SSL_SESSION_get_time(oldest) + SSL_SESSION_get_timeout(oldest) > now) return;
    drop(part, part.order.begin());
  }
}

// The caller holds the part's lock. The map entry goes first, because its key is read from the
// list node erased last.
void SessionStore::drop(Part& part, Order::iterator entry) {
  part.byId.erase(entry->first);
  SSL_SESSION_free(entry->second);
  part.order.erase(entry);
}

}  // namespace ferrygate
