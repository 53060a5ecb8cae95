// SPDX-License-Identifier: BSD-2-Clause
// tls/worker_crypto.h — each worker's own OpenSSL library context, and copies of certificates and keys
// made in it. A worker's handshakes fetch their algorithms from its own method store and count references on
// its own objects, so workers on different cores do not fight over the same locks and cache lines.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/ossl.h"
#include "tls/tls_material.h"

namespace ferrygate {

using SslCtxRef = OsslRef<SSL_CTX, SSL_CTX_up_ref, SSL_CTX_free>;

// The library context of worker `index`, with OpenSSL's default provider and no configuration file: made on
// first use, kept for the life of the process.
Result<OSSL_LIB_CTX*> workerLibrary(size_t index);

// A copy of `cert` whose certificates and key belong to `library`. The key passes through its DER form,
// which is wiped.
Result<OfferedCert> copyOfferedCert(const OfferedCert& cert, OSSL_LIB_CTX* library);

// What one worker's handshakes on one tunnel side use: a context made in the worker's library context, and
// copies of the side's certificates made there too.
struct WorkerTls {
  SslCtxRef context;
  std::vector<OfferedCert> certs;
};

// Worker `index`'s context for `method`, settings not yet applied, with copies of `certs`. A context that
// cannot be made is the error "<what>: <OpenSSL's reason>".
Result<WorkerTls> makeWorkerTls(size_t index, const SSL_METHOD* method, const std::vector<OfferedCert>& certs,
                                const std::string& what);

// The context of the worker this thread runs (the first one's on any other thread).
inline SSL_CTX* currentWorkerContext(const std::vector<WorkerTls>& workers, size_t current) {
  return workers[current % workers.size()].context.get();
}

}  // namespace ferrygate
