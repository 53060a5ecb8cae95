// SPDX-License-Identifier: BSD-2-Clause
// tls/session_tickets.h — session tickets sealed with the keys of a ticket-key file, so that every
// listener reading the same file resumes the sessions of the others (TLS 1.2 and 1.3).
#pragma once
#include <openssl/ssl.h>

#include <string_view>

#include "base/error.h"

namespace ferrygate {

// Parses the loaded file text and makes `ctx` seal new tickets with the newest key and open tickets of
// any of the keys (those of an older key are then renewed). The context owns the keys. A ticket of an
// unknown key means a full handshake.
MaybeError useTicketKeys(SSL_CTX* ctx, std::string_view fileText);

}  // namespace ferrygate
