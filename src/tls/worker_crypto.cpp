// SPDX-License-Identifier: BSD-2-Clause
#include "tls/worker_crypto.h"

#include <openssl/provider.h>

#include <mutex>
#include <vector>

namespace ferrygate {

namespace {

// The library contexts by worker index: made[i] belongs to worker i. Entries are only appended,
// under the lock, and never freed, so a pointer handed out stays valid after the lock is released.
struct Libraries {
  std::mutex lock;
  std::vector<OSSL_LIB_CTX*> made;
};

Libraries& libraries() {
  static Libraries* const all = new Libraries;  // outlives every worker thread
  return *all;
}

// Goes through DER because a certificate is tied to its library context when created: X509_new_ex
// makes an empty one in `library`, and d2i_X509 fills that object in place.
Result<X509Ref> copyCertificate(X509* cert, OSSL_LIB_CTX* library) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) return opensslError("tls: copy a certificate");
  X509Ref copy(X509_new_ex(library, nullptr));
  X509* target = copy.get();
  // Decoding advances the cursor, so `der` keeps the start of the buffer for freeing.
  const unsigned char* cursor = der;
  const bool decoded = copy && d2i_X509(&target, &cursor, length) != nullptr;
  OPENSSL_free(der);
  if (!decoded) return opensslError("tls: copy a certificate");
  return copy;
}

Result<PkeyRef> copyKey(EVP_PKEY* key, OSSL_LIB_CTX* library) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  if (length <= 0) return opensslError("tls: copy a private key");
  const unsigned char* cursor = der;
  // The key type is detected from the DER itself, so RSA and EC keys share this path.
  PkeyRef copy(d2i_AutoPrivateKey_ex(nullptr, &cursor, length, library, nullptr));
  // Wiped before the result is checked, so a failed decode leaves no key bytes behind either.
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  if (!copy) return opensslError("tls: copy a private key");
  return copy;
}

}  // namespace

Result<OSSL_LIB_CTX*> workerLibrary(size_t index) {
  Libraries& all = libraries();
  std::lock_guard<std::mutex> held(all.lock);
  // Fills every gap up to `index`: a first call with 3 makes contexts 0 to 3. After a failure
  // those already made stay, and the next call carries on from there.
  while (all.made.size() <= index) {
    OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
    if (library == nullptr || OSSL_PROVIDER_load(library, "default") == nullptr) {
      // Covers both failures, as freeing a null context does nothing.
      OSSL_LIB_CTX_free(library);
      return opensslError("tls: create a worker's library context");
    }
    all.made.push_back(library);
  }
  return all.made[index];
}

Result<OfferedCert> copyOfferedCert(const OfferedCert& cert, OSSL_LIB_CTX* library) {
  Result<X509Ref> leaf = copyCertificate(cert.leaf.get(), library);
  if (!leaf) return leaf.error();
  Result<PkeyRef> key = copyKey(cert.key.get(), library);
  if (!key) return key.error();
  OfferedCert copy{std::move(leaf.value()), std::move(key.value()), X509StackPtr(sk_X509_new_null()), cert.staple};
  if (!copy.chain) return opensslError("tls: hold the certificate chain");
  for (int i = 0; i < sk_X509_num(cert.chain.get()); ++i) {
    Result<X509Ref> link = copyCertificate(sk_X509_value(cert.chain.get(), i), library);
    if (!link) return link.error();
    if (sk_X509_push(copy.chain.get(), link.value().get()) <= 0) return opensslError("tls: hold the certificate chain");
    // sk_X509_push stores the bare pointer, and `link` drops its reference when this pass ends.
    // Taken only after a successful push, so a failed one leaves no extra reference.
    X509_up_ref(link.value().get());  // the list's own reference
  }
  return copy;
}

Result<WorkerTls> makeWorkerTls(size_t index, const SSL_METHOD* method, const std::vector<OfferedCert>& certs,
                                const std::string& what) {
  Result<OSSL_LIB_CTX*> library = workerLibrary(index);
  if (!library) return library.error();
  WorkerTls worker{SslCtxRef(SSL_CTX_new_ex(library.value(), nullptr, method)), {}};
  if (!worker.context) return opensslError(what);
  // Copies keep the order of `certs`. One failed copy fails the whole worker; no entry is skipped.
  for (const OfferedCert& cert : certs) {
    Result<OfferedCert> copy = copyOfferedCert(cert, library.value());
    if (!copy) return copy.error();
    worker.certs.push_back(std::move(copy.value()));
  }
  return worker;
}

}  // namespace ferrygate
