// SPDX-License-Identifier: BSD-2-Clause
// tests/support/client_hello_bytes.h — ClientHello bytes made to order for the tests of the hello reader and
// of pass-through: a plausible TLS 1.2/1.3 hello with the server name, ALPN list and extensions given, in
// records of a chosen size.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ferrygate::test {

struct HelloShape {
  std::optional<std::string> serverName = "a.test";  // none: no server_name extension
  std::vector<std::string> alpn;                     // empty: no ALPN extension
  std::string moreExtensions;                        // appended as they are, after the others
  size_t padding = 0;                                // the size of a padding extension's data; 0: none
};

// One extension: type, length and data.
std::string extensionBytes(int type, const std::string& data);

// The handshake message: type 1, its length and the body.
std::string helloMessage(const HelloShape& shape);

// `message` cut into handshake records of at most `recordSize` bytes each.
std::string inRecords(const std::string& message, size_t recordSize = 16384);

// A hello in one record.
inline std::string helloRecord(const HelloShape& shape) { return inRecords(helloMessage(shape)); }

}  // namespace ferrygate::test
