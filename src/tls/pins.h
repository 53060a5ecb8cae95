// SPDX-License-Identifier: BSD-2-Clause
// tls/pins.h — what the pinned-certificate checks of both tunnel sides compare: the DER bytes of the
// presented certificates whose chain verification proved them, and of every PEM block of the CA texts (the
// pins, decoded once when a tunnel's TLS settings are built).
#pragma once
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "config/model.h"

namespace ferrygate {

// The certificate's DER encoding (empty when it cannot be encoded).
std::string derOf(X509* cert);

// The certificates the peer presented, in its order, that are part of the chain verification built. One the
// peer merely appended to its list is not among them, so it can never satisfy a pin.
std::vector<X509*> verifiedPresented(X509_STORE_CTX* store);

// The decoded bytes of every PEM block of the CA texts, whatever the block's type.
std::vector<std::string> pinnedDer(const List<CertItem>& items);

// Whether one of the certificates is byte for byte one of the pins.
bool anyPinned(const std::vector<X509*>& certs, const std::vector<std::string>& pins);

}  // namespace ferrygate
