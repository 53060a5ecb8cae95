// SPDX-License-Identifier: BSD-2-Clause
// tls/tls_settings.h — puts the custom TLS settings of one tunnel side onto an OpenSSL context, with every
// default set explicitly, so a system-wide OpenSSL configuration changes nothing about FerryGate's TLS.
#pragma once
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "config/custom.h"
#include "tls/tls_side.h"

namespace ferrygate {

// Sets on `ctx`: minimum version (default TLS 1.0 listening, TLS 1.2 dialling) and maximum (default TLS 1.3);
// security level 2 with legacy handshake signatures admitted below TLS 1.2 only; the TLS 1.0-1.2 suites
// (the named ones that this OpenSSL has, or TLS 1.0-1.2 switched off when none is left; by default the
// ECDHE ones) and the default TLS 1.3 suites; the groups (by default X25519, P-256, P-384 and P-521;
// listening with curve preferences: our first one the client supports, in both TLS 1.2 and 1.3); ALPN (listening: the
// first of our names the client offers, alert 120 when none; dialling: offered in order when every name is 1 to 255
// bytes, see alpnWire); tickets and the session cache (dialling never resumes); no renegotiation; released idle
// buffers. Record sizing is the stream's business.
MaybeError applyTlsSettings(SSL_CTX* ctx, const CustomSettings& settings, TlsSide side);

// The ALPN list in wire form (length-prefixed names), or an error for an empty name or one over 255 bytes.
Result<std::string> alpnWire(const std::vector<std::string>& protos);

}  // namespace ferrygate
