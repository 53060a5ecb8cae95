// SPDX-License-Identifier: BSD-2-Clause
#include "observe/connection_facts.h"

#include "tls/certificate_subject.h"

namespace ferrygate {

void ConnectionFacts::noteTls(const SSL* ssl) {
  // Before the suite is chosen, the version would be only what this side offers.
  if (const SSL_CIPHER* suite = SSL_get_current_cipher(ssl)) {
    tls = SSL_get_version(ssl);
    cipher = SSL_CIPHER_get_name(suite);
  }
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni = name;
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &chosen, &length);
  alpn.assign(reinterpret_cast<const char*>(chosen), chosen != nullptr ? length : 0);
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) cert = refusedCertificate(ssl);
  if (cert != nullptr) clientSubject = subjectText(cert);
}

void ConnectionFacts::handshakeFailed(HandshakeFailure reason) {
  end = ConnectionEnd::handshakeFailed;
  handshakeFailure = reason;
}

void ConnectionFacts::dialFailed(DialFailure reason) {
  end = ConnectionEnd::dialFailed;
  dialFailure = reason;
}

void ConnectionFacts::routeRefused(RouteRefusal reason) {
  end = ConnectionEnd::routeRefused;
  routeRefusal = reason;
}

std::string ConnectionFacts::endText() const {
  switch (end) {
    case ConnectionEnd::clean: return "clean";
    case ConnectionEnd::reset: return "reset";
    case ConnectionEnd::timeout: return "timeout";
    case ConnectionEnd::handshakeFailed: return "handshake_failed:" + std::string(failureLabel(handshakeFailure));
    case ConnectionEnd::dialFailed: return "dial_failed:" + std::string(failureLabel(dialFailure));
    case ConnectionEnd::drain: return "drain";
    case ConnectionEnd::proxyRefused: return "proxy_refused";
    case ConnectionEnd::routeRefused: return "route_refused:" + std::string(routeRefusalLabel(routeRefusal));
    case ConnectionEnd::clientRefused: return "client_refused:" + std::string(refusalLabel(refusal));
  }
  return "clean";
}

}  // namespace ferrygate
