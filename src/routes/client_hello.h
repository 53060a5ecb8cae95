// SPDX-License-Identifier: BSD-2-Clause
// routes/client_hello.h — reads a TLS ClientHello without terminating it: the server name and the offered
// ALPN protocols a pass-through listener routes by. The hello may come split over records and reads.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ferrygate {

// The most of a client's first bytes a pass-through listener reads to find its whole hello.
inline constexpr size_t kClientHelloLimit = 16384;

enum class HelloParse { needMore, complete, invalid };

// Why a hello was refused; also the label of the refusal in the log and the metrics.
enum class HelloFault {
  none,
  notTls,     // the first record is not a TLS handshake record
  malformed,  // a record, the hello or one of its extensions does not add up
  noSni,      // no server name
  badSni,     // a server name longer than 255 bytes, empty, or holding NUL
  tooLarge,   // the hello does not fit in kClientHelloLimit bytes
};

struct ClientHello {
  std::string serverName;                // as sent
  std::vector<std::string> offeredAlpn;  // in the client's order; empty without the extension
};

struct HelloResult {
  HelloParse status = HelloParse::needMore;
  HelloFault fault = HelloFault::none;  // set when invalid
  ClientHello hello;                    // set when complete
};

// Parses the first bytes a client sent: its handshake records, until the hello they carry is whole. A
// prefix of a valid hello needs more; bytes past the hello are not looked at.
HelloResult parseClientHello(std::string_view bytes);

// "not_tls", "malformed", "no_sni", "bad_sni", "too_large".
std::string_view helloFaultLabel(HelloFault fault);

}  // namespace ferrygate
