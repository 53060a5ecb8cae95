// SPDX-License-Identifier: BSD-2-Clause
// config/ossl.h — OpenSSL glue shared by the certificate code and the TLS engine: objects held by their own
// reference counts (so key pairs and certificate lists copy as values), certificate stacks that free what they
// hold, and error texts from the error queue.
#pragma once
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace ferrygate {

// Owns one reference to an OpenSSL object; copying takes another reference instead of copying the object.
template <typename T, int (*UpRef)(T*), void (*Free)(T*)>
class OsslRef {
 public:
  OsslRef() = default;
  // Takes over the caller's reference.
  explicit OsslRef(T* adopted) : p_(adopted) {}
  OsslRef(const OsslRef& other) : p_(other.p_) {
    if (p_) UpRef(p_);
  }
  OsslRef(OsslRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  OsslRef& operator=(OsslRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~OsslRef() {
    if (p_) Free(p_);
  }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

using X509Ref = OsslRef<X509, X509_up_ref, X509_free>;
using PkeyRef = OsslRef<EVP_PKEY, EVP_PKEY_up_ref, EVP_PKEY_free>;
using X509StoreRef = OsslRef<X509_STORE, X509_STORE_up_ref, X509_STORE_free>;

// Owns a certificate list and one reference to each certificate in it. A list has no reference count of its
// own, so it moves and is never copied.
struct X509StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// An error "<what>: <reason of the oldest queued OpenSSL error>" (just `what` when the queue is empty).
// The queue is left as it is; callers clear it once their operation is over.
Error opensslError(const std::string& what);

// An ASN.1 time (a certificate's notAfter, a CRL's nextUpdate) as Unix time; 0 for none or an unreadable one.
int64_t unixSeconds(const ASN1_TIME* time);

}  // namespace ferrygate
