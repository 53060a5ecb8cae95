// tunnel/worker_crypto.h — each worker's own OpenSSL library context, and copies of certificates and keys
// made in it. A worker's handshakes fetch their algorithms from its own method store and count references on
// its own objects, so workers on different cores do not fight over the same locks and cache lines.
#pragma once
#include <openssl/ssl.h>

#include <cstddef>

#include "base/error.h"
#include "config/ossl.h"
#include "tunnel/tls_material.h"

namespace ferrygate {

using SslCtxRef = OsslRef<SSL_CTX, SSL_CTX_up_ref, SSL_CTX_free>;

// The library context of worker `index`, with OpenSSL's default provider and no configuration file: made on
// first use, kept for the life of the process.
Result<OSSL_LIB_CTX*> workerLibrary(size_t index);

// A copy of `cert` whose certificates and key belong to `library`. The key passes through its DER form,
// which is wiped.
Result<OfferedCert> copyOfferedCert(const OfferedCert& cert, OSSL_LIB_CTX* library);

}  // namespace ferrygate
