// SPDX-License-Identifier: BSD-2-Clause
// observe/connection_log.h — the connection log: one logfmt line per connection on standard error, through
// the console writer's queue (a worker never waits for the console). "errors" logs the connections whose
// handshake or backend dial failed, "connections" every connection at its end; without the key nothing
// is gathered at all.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/words.h"
#include "observe/connection_facts.h"

namespace ferrygate {

// Sets what the log takes ("log"). Called before the workers run; a later call applies to the connections
// accepted after it.
void setConnectionLog(LogMode mode);

// The record of a connection just accepted, or none when the log is off.
std::unique_ptr<ConnectionFacts> openFacts(std::shared_ptr<const Tunnel> tunnel, const Tcp::socket& client);

// The connected backend's address.
void noteBackend(ConnectionFacts* facts, const Tcp::socket& backend);
// The outcome of the listen side's handshake (`reason` tells a failure's); what it negotiated is gathered
// only when the line will be written (a failure, or every connection).
void noteHandshake(ConnectionFacts* facts, const SSL* ssl, const asio::error_code& failure, HandshakeFailure reason);

// Writes the connection's line, when the log takes connections that ended this way.
void logConnection(std::unique_ptr<ConnectionFacts> facts);

// The line for `facts` ended at `now`, "\n" included: ts, tunnel, client, backend, route (only for a tunnel
// with routes), tls, cipher, sni, alpn, client_subject, bytes_in, bytes_out, duration_ms, end.
std::string connectionLine(const ConnectionFacts& facts, std::chrono::system_clock::time_point now);

// Appends " key=value" (no blank before the first field): a value that is empty or holds blanks, quotes,
// '=', backslashes or control characters is quoted, with \" \\ \n \r \t and \u00XX escapes.
void appendField(std::string& line, std::string_view key, std::string_view value);

// RFC 3339 in UTC with milliseconds: "2026-01-02T03:04:05.678Z".
std::string rfc3339Millis(std::chrono::system_clock::time_point time);

}  // namespace ferrygate
