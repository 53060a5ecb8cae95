// SPDX-License-Identifier: BSD-2-Clause
#include "tls/failure_reasons.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <asio/ssl/error.hpp>

#include <initializer_list>

namespace ferrygate {

namespace {

// Turns failed handshakes and dials into the short reasons that get reported. A certificate check
// that refuses a peer leaves a mark on the connection through its X509_STORE_CTX; when the
// handshake then fails, classifyHandshakeFailure() sorts the error, and for a failed verification
// reads that mark back to tell a pin, allow or revocation refusal from a plain bad certificate.
// The mark must thus be set during verification, before the error is classified. An allow refusal
// also keeps the refused certificate on the connection.
bool oneOf(int reason, std::initializer_list<int> reasons) {
  for (int each : reasons)
    if (reason == each) return true;
  return false;
}

// A failed certificate check: the verifying callback marked why, or the chain was otherwise refused.
HandshakeFailure checkFailureOf(const SSL* ssl) {
  // Marks come first because OpenSSL's error says only that verification failed. The mark tests
  // answer false for a null connection, which therefore ends as badCertificate.
  if (pinMismatched(ssl)) return HandshakeFailure::pin;
  if (allowRefused(ssl)) return HandshakeFailure::allow;
  // Revocation shows up in two ways: as a mark, or as OpenSSL's own verify result when its chain
  // check found the revoked serial.
  if (revoked(ssl) || (ssl != nullptr && SSL_get_verify_result(ssl) == X509_V_ERR_CERT_REVOKED))
    return HandshakeFailure::revoked;
  return HandshakeFailure::badCertificate;
}

// The failures OpenSSL names, by the reason code of the first error of the queue: what this side found
// wrong, and the alerts the peer sent about what it found wrong.
HandshakeFailure classifyOpensslReason(int reason, const SSL* ssl) {
  if (oneOf(reason,
            {SSL_R_UNSUPPORTED_PROTOCOL, SSL_R_NO_PROTOCOLS_AVAILABLE, SSL_R_VERSION_TOO_LOW, SSL_R_VERSION_TOO_HIGH,
             SSL_R_WRONG_VERSION_NUMBER, SSL_R_WRONG_SSL_VERSION, SSL_R_UNSUPPORTED_SSL_VERSION,
             SSL_R_UNKNOWN_SSL_VERSION, SSL_R_BAD_PROTOCOL_VERSION_NUMBER, SSL_R_INAPPROPRIATE_FALLBACK,
             SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, SSL_R_TLSV1_ALERT_INAPPROPRIATE_FALLBACK}))
    return HandshakeFailure::version;
  if (oneOf(reason,
            {SSL_R_NO_SHARED_CIPHER, SSL_R_NO_CIPHERS_AVAILABLE, SSL_R_NO_SHARED_GROUPS, SSL_R_NO_SUITABLE_KEY_SHARE,
             SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS, SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM, SSL_R_WRONG_CIPHER_RETURNED,
             SSL_R_UNKNOWN_CIPHER_RETURNED, SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY}))
    return HandshakeFailure::cipher;
  if (oneOf(reason, {SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE, SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED,
                     SSL_R_NO_CERTIFICATES_RETURNED, SSL_R_SSLV3_ALERT_NO_CERTIFICATE}))
    return HandshakeFailure::noCertificate;
  if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) return checkFailureOf(ssl);
  // These are alerts from a peer that rejected this side's certificate. Its "revoked" alert counts
  // as badCertificate too, so that the revoked reason is kept for a peer certificate refused here.
  if (oneOf(reason, {SSL_R_SSLV3_ALERT_BAD_CERTIFICATE, SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE,
                     SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED, SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED,
                     SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN, SSL_R_TLSV1_ALERT_UNKNOWN_CA}))
    return HandshakeFailure::badCertificate;
  if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return HandshakeFailure::eof;
  return HandshakeFailure::other;
}

// One slot number for the whole process, reserved on first use; the static makes that happen once
// even with several threads. It has no free callback because the marks are constants.
int refusalMarkIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// What the marks point at: only their addresses matter.
constexpr char kMismatchMark = 1;
// Each mark needs an object of its own, since markedWith() compares pointers and not the values.
constexpr char kAllowMark = 2;
constexpr char kRevokedMark = 3;

}  // namespace

std::string_view failureLabel(HandshakeFailure reason) {
  switch (reason) {
    case HandshakeFailure::version: return "version";
    case HandshakeFailure::cipher: return "cipher";
    case HandshakeFailure::noCertificate: return "no_certificate";
    case HandshakeFailure::badCertificate: return "bad_certificate";
    case HandshakeFailure::revoked: return "revoked";
    case HandshakeFailure::pin: return "pin";
    case HandshakeFailure::allow: return "allow";
    case HandshakeFailure::timeout: return "timeout";
    case HandshakeFailure::eof: return "eof";
    case HandshakeFailure::other: break;
  }
  return "other";
}

std::string_view failureLabel(DialFailure reason) {
  switch (reason) {
    case DialFailure::refused: return "refused";
    case DialFailure::timeout: return "timeout";
    case DialFailure::resolve: return "resolve";
    case DialFailure::tls: return "tls";
    case DialFailure::other: break;
  }
  return "other";
}

HandshakeFailure classifyHandshakeFailure(const asio::error_code& error, const SSL* ssl) {
  // For this category the error value is a packed OpenSSL code, from which only the reason part is
  // used. Errors of other categories are compared whole below.
  if (error.category() == asio::error::get_ssl_category())
    return classifyOpensslReason(ERR_GET_REASON(static_cast<unsigned long>(error.value())), ssl);
  // The peer went away before the handshake completed: closed, reset, or gone with its socket.
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
      error == asio::error::connection_reset || error == asio::error::broken_pipe)
    return HandshakeFailure::eof;
  if (error == asio::error::timed_out) return HandshakeFailure::timeout;
  return HandshakeFailure::other;
}

namespace {

SSL* connectionOf(X509_STORE_CTX* store) {
  // OpenSSL stores the connection in the verification context under this index; a context used
  // outside a handshake has none, and the result is null.
  return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

void markRefusal(X509_STORE_CTX* store, const char* mark) {
  // There is a single mark per connection, so a later refusal replaces an earlier one.
  if (SSL* ssl = connectionOf(store)) SSL_set_ex_data(ssl, refusalMarkIndex(), const_cast<char*>(mark));
}

// The kept certificate is freed with its connection.
void freeRefused(void*, void* cert, CRYPTO_EX_DATA*, int, long, void*) { X509_free(static_cast<X509*>(cert)); }

// Separate from the mark's slot because this one owns a reference, which freeRefused() gives back.
int refusedCertificateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeRefused);
  return index;
}

bool markedWith(const SSL* ssl, const char* mark) {
  return ssl != nullptr && SSL_get_ex_data(ssl, refusalMarkIndex()) == mark;
}

}  // namespace

void markPinMismatch(X509_STORE_CTX* store) { markRefusal(store, &kMismatchMark); }
bool pinMismatched(const SSL* ssl) { return markedWith(ssl, &kMismatchMark); }
// Keeps the certificate under verification, the peer's own, rather than whichever chain
// certificate the check has reached.
void markAllowRefused(X509_STORE_CTX* store) {
  markRefusal(store, &kAllowMark);
  SSL* ssl = connectionOf(store);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  // The first certificate kept stays: setting the slot again would not free the old one, and its
  // reference would leak.
  if (ssl == nullptr || cert == nullptr || SSL_get_ex_data(ssl, refusedCertificateIndex()) != nullptr) return;
  // The slot takes over the added reference; if it cannot be stored, the reference is dropped
  // here.
  if (X509_up_ref(cert) == 1 && SSL_set_ex_data(ssl, refusedCertificateIndex(), cert) != 1) X509_free(cert);
}
bool allowRefused(const SSL* ssl) { return markedWith(ssl, &kAllowMark); }
void markRevoked(X509_STORE_CTX* store) { markRefusal(store, &kRevokedMark); }
bool revoked(const SSL* ssl) { return markedWith(ssl, &kRevokedMark); }
// The result is borrowed and lives as long as the connection holds it, so a caller that needs it
// longer takes its own reference.
X509* refusedCertificate(const SSL* ssl) { return static_cast<X509*>(SSL_get_ex_data(ssl, refusedCertificateIndex())); }

}  // namespace ferrygate
