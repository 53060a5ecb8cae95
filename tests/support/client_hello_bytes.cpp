// SPDX-License-Identifier: BSD-2-Clause
#include "support/client_hello_bytes.h"

namespace ferrygate::test {

using namespace std::string_literals;

namespace {

// Serialises a TLS ClientHello from the inside out: each piece is finished first and then wrapped
// by withLength, since its length is known only then. helloMessage yields the handshake message,
// and inRecords cuts that into TLS records.
std::string be(size_t value, size_t width) {
  std::string out(width, '\0');
  for (size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

std::string withLength(const std::string& data, size_t width) { return be(data.size(), width) + data; }

}  // namespace

std::string extensionBytes(int type, const std::string& data) {
  return be(static_cast<size_t>(type), 2) + withLength(data, 2);
}

std::string helloMessage(const HelloShape& shape) {
  std::string extensions;
  // For "a.test" the name length is 6, the list length 9 with the type byte, and the extension
  // length 11. The s suffix keeps the zero byte, which a plain literal would lose.
  if (shape.serverName) extensions += extensionBytes(0, withLength("\x00"s + withLength(*shape.serverName, 2), 2));
  if (!shape.alpn.empty()) {
    std::string list;
    for (const std::string& protocol : shape.alpn) list += withLength(protocol, 1);
    extensions += extensionBytes(16, withLength(list, 2));
  }
  extensions += extensionBytes(43, "\x04\x03\x04\x03\x03"s);  // supported_versions: TLS 1.3, 1.2
  // Appended as is, so it must already carry type and length, as extensionBytes makes them.
  extensions += shape.moreExtensions;
  if (shape.padding > 0) extensions += extensionBytes(21, std::string(shape.padding, '\0'));
  std::string body = "\x03\x03"s + std::string(32, '\x2a');  // legacy version, random
  body += withLength(std::string(32, '\x07'), 1);            // session id
  body += withLength("\x13\x01\x13\x02\xc0\x2f"s, 2);        // cipher suites
  body += withLength("\x00"s, 1);                            // compression: null
  body += withLength(extensions, 2);
  return "\x01"s + withLength(body, 3);
}

std::string inRecords(const std::string& message, size_t recordSize) {
  std::string out;
  // recordSize must be above zero or the loop never advances. 600 bytes at 256 give records of
  // 256, 256 and 88.
  for (size_t at = 0; at < message.size(); at += recordSize) {
    const std::string part = message.substr(at, recordSize);
    out += "\x16\x03\x01"s + withLength(part, 2);
  }
  return out;
}

}  // namespace ferrygate::test
