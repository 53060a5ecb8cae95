// SPDX-License-Identifier: BSD-2-Clause
#include "routes/client_hello.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

namespace ferrygate {

namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHelloType = 1;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecordPayload = 16384;  // 2^14, the plaintext bound of every TLS version
constexpr uint16_t kServerNameExtension = 0;
constexpr uint16_t kAlpnExtension = 16;
constexpr uint8_t kHostName = 0;
constexpr size_t kMaxHostName = 255;

// Reads big-endian fields off the front of a span; any read past its end makes it fail for good.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool failed() const { return failed_; }
  bool empty() const { return bytes_.empty(); }
  size_t left() const { return bytes_.size(); }

  uint32_t number(size_t width) {
    if (!has(width)) return 0;
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<uint8_t>(bytes_[i]);
    bytes_.remove_prefix(width);
    return value;
  }
  std::string_view take(size_t size) {
    if (!has(size)) return {};
    const std::string_view part = bytes_.substr(0, size);
    bytes_.remove_prefix(size);
    return part;
  }
  // A field with its length in front, `width` bytes wide.
  std::string_view vector(size_t width) { return take(number(width)); }

 private:
  bool has(size_t size) {
    if (!failed_ && bytes_.size() >= size) return true;
    failed_ = true;
    return false;
  }
  std::string_view bytes_;
  bool failed_ = false;
};

HelloResult refused(HelloFault fault) { return {HelloParse::invalid, fault, {}}; }

// The server_name extension: one host name, of 1 to 255 bytes and no NUL.
HelloFault readServerName(std::string_view data, ClientHello& hello) {
  Reader ext(data);
  Reader list(ext.vector(2));
  if (ext.failed() || !ext.empty() || list.empty()) return HelloFault::malformed;
  bool named = false;
  while (!list.empty()) {
    const uint32_t type = list.number(1);
    const std::string_view name = list.vector(2);
    if (list.failed()) return HelloFault::malformed;
    if (type != kHostName) continue;
    if (named) return HelloFault::malformed;  // one name of each type at most
    named = true;
    if (name.empty() || name.size() > kMaxHostName || name.find('\0') != std::string_view::npos)
      return HelloFault::badSni;
    hello.serverName = name;
  }
  return HelloFault::none;
}

// The ALPN extension: a non-empty list of non-empty protocol names.
HelloFault readAlpn(std::string_view data, ClientHello& hello) {
  Reader ext(data);
  Reader list(ext.vector(2));
  if (ext.failed() || !ext.empty() || list.empty()) return HelloFault::malformed;
  while (!list.empty()) {
    const std::string_view protocol = list.vector(1);
    if (list.failed() || protocol.empty()) return HelloFault::malformed;
    hello.offeredAlpn.emplace_back(protocol);
  }
  return HelloFault::none;
}

// The hello message's body, after its type and length.
HelloResult readHello(std::string_view body) {
  Reader hello(body);
  hello.take(2 + 32);  // legacy version, random
  const std::string_view sessionId = hello.vector(1);
  const std::string_view suites = hello.vector(2);
  const std::string_view compressions = hello.vector(1);
  if (hello.failed() || sessionId.size() > 32 || suites.empty() || suites.size() % 2 != 0 || compressions.empty())
    return refused(HelloFault::malformed);
  if (hello.empty()) return refused(HelloFault::noSni);  // no extensions at all
  Reader extensions(hello.vector(2));
  if (hello.failed() || !hello.empty()) return refused(HelloFault::malformed);

  HelloResult result{HelloParse::complete, HelloFault::none, {}};
  std::set<uint32_t> seen;
  bool named = false;
  while (!extensions.empty()) {
    const uint32_t type = extensions.number(2);
    const std::string_view data = extensions.vector(2);
    if (extensions.failed() || !seen.insert(type).second) return refused(HelloFault::malformed);
    HelloFault fault = HelloFault::none;
    if (type == kServerNameExtension) {
      fault = readServerName(data, result.hello);
      named = !result.hello.serverName.empty();
    } else if (type == kAlpnExtension) {
      fault = readAlpn(data, result.hello);
    }
    if (fault != HelloFault::none) return refused(fault);
  }
  if (!named) return refused(HelloFault::noSni);
  return result;
}

}  // namespace

HelloResult parseClientHello(std::string_view bytes) {
  Reader records(bytes.substr(0, kClientHelloLimit));
  std::string message;  // the handshake bytes of the records so far
  std::optional<size_t> messageSize;
  while (records.left() >= kRecordHeader) {
    const uint32_t type = records.number(1);
    const uint32_t major = records.number(1);
    records.number(1);  // the minor version: any, as clients write 1 in their first record
    const uint32_t length = records.number(2);
    if (type != kHandshakeRecord || (message.empty() && major != 3))
      return refused(message.empty() ? HelloFault::notTls : HelloFault::malformed);
    if (major != 3 || length == 0 || length > kMaxRecordPayload) return refused(HelloFault::malformed);
    const size_t arrived = std::min<size_t>(length, records.left());
    message += records.take(arrived);
    if (!messageSize && message.size() >= 4) {
      if (static_cast<uint8_t>(message[0]) != kClientHelloType) return refused(HelloFault::malformed);
      const size_t size =
          4 + (static_cast<size_t>(static_cast<uint8_t>(message[1])) << 16 |
               static_cast<size_t>(static_cast<uint8_t>(message[2])) << 8 | static_cast<uint8_t>(message[3]));
      if (size + kRecordHeader > kClientHelloLimit) return refused(HelloFault::tooLarge);
      messageSize = size;
    }
    if (messageSize && message.size() >= *messageSize)
      return readHello(std::string_view(message).substr(4, *messageSize - 4));
    if (arrived < length) break;
  }
  // A first byte that cannot begin a handshake record is known at once.
  if (!bytes.empty() && static_cast<uint8_t>(bytes[0]) != kHandshakeRecord) return refused(HelloFault::notTls);
  if (bytes.size() >= kClientHelloLimit) return refused(HelloFault::tooLarge);
  return {};
}

std::string_view helloFaultLabel(HelloFault fault) {
  switch (fault) {
    case HelloFault::none: return "none";
    case HelloFault::notTls: return "not_tls";
    case HelloFault::malformed: return "malformed";
    case HelloFault::noSni: return "no_sni";
    case HelloFault::badSni: return "bad_sni";
    case HelloFault::tooLarge: return "too_large";
  }
  return "malformed";
}

}  // namespace ferrygate
