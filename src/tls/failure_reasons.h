// SPDX-License-Identifier: BSD-2-Clause
// tls/failure_reasons.h — why a handshake or a backend dial failed, as a small fixed set of reasons:
// the connection log writes them and counters are labelled by them, so the set never grows with the input.
#pragma once
#include <openssl/ssl.h>
#include <asio/error.hpp>

#include <string_view>

#include "base/error.h"
#include "net/net.h"

namespace ferrygate {

enum class HandshakeFailure {
  version,
  cipher,
  noCertificate,
  badCertificate,
  revoked,
  pin,
  allow,
  timeout,
  eof,
  other
};

// "version", "cipher", "no_certificate", "bad_certificate", "revoked", "pin", "allow", "timeout", "eof", "other".
std::string_view failureLabel(HandshakeFailure reason);
// "refused", "timeout", "resolve", "tls", "other".
std::string_view failureLabel(DialFailure reason);

// The reason of a failed handshake from the error TlsConnection::handshake returned (the first OpenSSL error
// of the queue, a transport error or an end of stream) and the connection's own state (a pin mismatch is
// marked on it). `ssl` may be null. Allow and Timeout are never returned: their callers know them.
HandshakeFailure classifyHandshakeFailure(const asio::error_code& error, const SSL* ssl);

// Marks the connection of a certificate check as failed by the pin comparison (not by its chain), before
// the check rejects the certificate.
void markPinMismatch(X509_STORE_CTX* store);
// Whether markPinMismatch marked this connection.
bool pinMismatched(const SSL* ssl);
// The same for a certificate that passed its chain and pins but matches no access rule.
// Also keeps the refused certificate with the connection, for the log to name it.
void markAllowRefused(X509_STORE_CTX* store);
bool allowRefused(const SSL* ssl);
// The same for a chain refused because a CRL revokes one of its certificates.
void markRevoked(X509_STORE_CTX* store);
bool revoked(const SSL* ssl);
// The certificate markAllowRefused kept; none otherwise. A refused certificate is not the peer's certificate
// of the connection, which OpenSSL keeps only once it was accepted.
X509* refusedCertificate(const SSL* ssl);

}  // namespace ferrygate
