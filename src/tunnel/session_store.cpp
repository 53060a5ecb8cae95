#include "tunnel/session_store.h"

#include <ctime>

#include "config/ossl.h"

namespace ferrygate {

namespace {

std::string idOf(const SSL_SESSION* session) {
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &length);
  return std::string(reinterpret_cast<const char*>(id), length);
}

void freeStore(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<SessionStore>*>(ptr);
}

int storeIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeStore);
  return index;
}

SessionStore& storeOf(SSL_CTX* ctx) {
  return **static_cast<std::shared_ptr<SessionStore>*>(SSL_CTX_get_ex_data(ctx, storeIndex()));
}

int added(SSL* ssl, SSL_SESSION* session) { return storeOf(SSL_get_SSL_CTX(ssl)).add(session) ? 1 : 0; }

SSL_SESSION* found(SSL* ssl, const unsigned char* id, int length, int* copy) {
  *copy = 0;  // the reference is taken under the store's lock
  return storeOf(SSL_get_SSL_CTX(ssl)).find(id, static_cast<size_t>(length));
}

void removed(SSL_CTX* ctx, SSL_SESSION* session) { storeOf(ctx).remove(session); }

}  // namespace

SessionStore::~SessionStore() {
  for (auto& [id, session] : order_) SSL_SESSION_free(session);
}

MaybeError SessionStore::serve(SSL_CTX* ctx, std::shared_ptr<SessionStore> store) {
  auto held = std::make_unique<std::shared_ptr<SessionStore>>(std::move(store));
  delete static_cast<std::shared_ptr<SessionStore>*>(SSL_CTX_get_ex_data(ctx, storeIndex()));
  if (SSL_CTX_set_ex_data(ctx, storeIndex(), held.get()) != 1) return opensslError("tls: share the session cache");
  held.release();
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx, added);
  SSL_CTX_sess_set_get_cb(ctx, found);
  SSL_CTX_sess_set_remove_cb(ctx, removed);
  return std::nullopt;
}

bool SessionStore::add(SSL_SESSION* session) {
  if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) return false;
  std::string id = idOf(session);
  if (id.empty()) return false;
  std::lock_guard<std::mutex> held(lock_);
  dropExpired(static_cast<long>(std::time(nullptr)));
  if (auto old = byId_.find(id); old != byId_.end()) drop(old->second);
  if (order_.size() >= kCapacity) drop(order_.begin());
  order_.emplace_back(id, session);
  byId_.emplace(std::move(id), std::prev(order_.end()));
  return true;
}

SSL_SESSION* SessionStore::find(const unsigned char* id, size_t length) {
  std::lock_guard<std::mutex> held(lock_);
  auto entry = byId_.find(std::string(reinterpret_cast<const char*>(id), length));
  if (entry == byId_.end()) return nullptr;
  SSL_SESSION* session = entry->second->second;
  SSL_SESSION_up_ref(session);
  return session;
}

void SessionStore::remove(SSL_SESSION* session) {
  std::lock_guard<std::mutex> held(lock_);
  auto entry = byId_.find(idOf(session));
  if (entry != byId_.end() && entry->second->second == session) drop(entry->second);
}

size_t SessionStore::size() {
  std::lock_guard<std::mutex> held(lock_);
  return order_.size();
}

// Sessions share one lifetime and are added in time order, so the expired ones are the oldest.
void SessionStore::dropExpired(long now) {
  while (!order_.empty()) {
    SSL_SESSION* oldest = order_.front().second;
    if (SSL_SESSION_get_time(oldest) + SSL_SESSION_get_timeout(oldest) > now) return;
    drop(order_.begin());
  }
}

void SessionStore::drop(Order::iterator entry) {
  byId_.erase(entry->first);
  SSL_SESSION_free(entry->second);
  order_.erase(entry);
}

}  // namespace ferrygate
