// tunnel/session_store.h — the sessions TLS 1.2 clients resume by their id, held once for all the worker
// contexts of one listener: a client that comes back to another worker still finds its session.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"

namespace ferrygate {

class SessionStore {
 public:
  // As many sessions as OpenSSL's own cache holds by default; the oldest make room.
  static constexpr size_t kCapacity = 20 * 1024;

  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;
  ~SessionStore();

  // Makes `ctx` keep its server sessions here instead of in a cache of its own.
  static MaybeError serve(SSL_CTX* ctx, std::shared_ptr<SessionStore> store);

  // Takes over the reference to `session`; false when it is not kept (a TLS 1.3 session lives in its ticket).
  bool add(SSL_SESSION* session);
  // A new reference to the session with this id, or null.
  SSL_SESSION* find(const unsigned char* id, size_t length);
  void remove(SSL_SESSION* session);
  size_t size();

 private:
  using Order = std::list<std::pair<std::string, SSL_SESSION*>>;
  void dropExpired(long now);
  void drop(Order::iterator entry);

  std::mutex lock_;
  Order order_;  // oldest first
  std::unordered_map<std::string, Order::iterator> byId_;
};

}  // namespace ferrygate
