// SPDX-License-Identifier: BSD-2-Clause
#include "proxy/proxy_header.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace ferrygate {

namespace {

// Reads and writes PROXY headers of versions 1 and 2, and turns the facts of a TLS connection into
// the TLVs of a version 2 header. parseProxyHeader chooses the version by the first byte and
// answers complete, needMore or invalid. It keeps nothing between calls, so after needMore the
// next call has to bring the bytes from the start again. A complete result carries the header's
// size, which tells where the bytes after it begin. The writers return the header as one string.
constexpr std::string_view kV1Prefix = "PROXY ";
// The length is given because the signature holds a zero byte: taken as a plain C string, it would
// end after four bytes.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

constexpr uint8_t kV2Version = 0x20;
constexpr uint8_t kCommandLocal = 0x00;
constexpr uint8_t kCommandProxy = 0x01;
constexpr uint8_t kFamilyUnspec = 0x00;
constexpr uint8_t kFamilyInet = 0x10;
constexpr uint8_t kFamilyInet6 = 0x20;
constexpr uint8_t kTransportStream = 0x01;
constexpr size_t kInetBlock = 12;   // two IPv4 addresses and two ports
constexpr size_t kInet6Block = 36;  // two IPv6 addresses and two ports
constexpr size_t kMaxCommonName = 1024;

ProxyParseResult invalid() { return {ProxyParse::invalid, {}}; }
ProxyParseResult needMore() { return {ProxyParse::needMore, {}}; }

// char may be signed, and a byte from 0x80 up would then widen to a negative number and spoil the
// shift in bigEndian16.
uint8_t byteAt(std::string_view bytes, size_t at) { return static_cast<uint8_t>(bytes[at]); }
uint16_t bigEndian16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(byteAt(bytes, at) << 8 | byteAt(bytes, at + 1));
}
// Writes the low 16 bits, so the value has to be at most 65535: 300 becomes the bytes 0x01 0x2c.
void appendBigEndian16(std::string& out, size_t value) {
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

// Whether `bytes` could still grow into `expected` (all of it that is there matches).
bool startsAs(std::string_view bytes, std::string_view expected) {
  // Just the shared length is compared: "PRO" passes against "PROXY ", "PRX" does not.
  const size_t common = std::min(bytes.size(), expected.size());
  return bytes.substr(0, common) == expected.substr(0, common);
}

// Two blanks in a row give an empty field, and so does one at the end, so a line with extra blanks
// fails the field count or a field's own check. The fields are views into `line`.
std::vector<std::string_view> splitAtBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t at = 0;;) {
    const size_t blank = line.find(' ', at);
    fields.push_back(line.substr(at, blank == std::string_view::npos ? std::string_view::npos : blank - at));
    if (blank == std::string_view::npos) return fields;
    at = blank + 1;
  }
}

// A decimal port without a sign or leading zeros.
bool parsePort(std::string_view text, uint16_t& port) {
  // At most five digits keep the value at 99999 or less, so it cannot overflow before the test
  // against 65535. "0" passes, "080" does not.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool parseTextAddress(std::string_view text, bool ipv6, ProxyAddress& address) {
  // inet_pton needs a terminated string, which a view is not, so the text is copied. Text that
  // leaves no room for the terminator is too long for an address and is refused.
  char terminated[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof terminated) return false;
  std::memcpy(terminated, text.data(), text.size());
  terminated[text.size()] = '\0';
  address.ipv6 = ipv6;
  return inet_pton(ipv6 ? AF_INET6 : AF_INET, terminated, address.bytes.data()) == 1;
}

// "PROXY TCP4 <source> <destination> <source port> <destination port>", or "PROXY UNKNOWN ..." (the
// connection's own addresses stand).
bool parseV1Line(std::string_view line, ProxyHeader& header) {
  const std::vector<std::string_view> fields = splitAtBlanks(line);
  // Returns before `addressed` is set; whatever follows UNKNOWN is ignored.
  if (fields.size() >= 2 && fields[1] == "UNKNOWN") return true;
  if (fields.size() != 6 || (fields[1] != "TCP4" && fields[1] != "TCP6")) return false;
  const bool ipv6 = fields[1] == "TCP6";
  // Set before the addresses are checked; if one fails, parseV1 drops the whole result.
  header.addressed = true;
  return parseTextAddress(fields[2], ipv6, header.source) && parseTextAddress(fields[3], ipv6, header.destination) &&
         parsePort(fields[4], header.source.port) && parsePort(fields[5], header.destination.port);
}

ProxyParseResult parseV1(std::string_view bytes) {
  if (!startsAs(bytes, kV1Prefix)) return invalid();
  // A line break beyond the largest allowed size is not seen, so such a line is refused below
  // however many bytes have come.
  const std::string_view window = bytes.substr(0, kProxyV1MaxSize);
  const size_t end = window.find('\n');
  if (end == std::string_view::npos) {
    // A line break may only come as "\r\n".
    const size_t carriageReturn = window.find('\r');
    // A '\r' as the last byte may still get its '\n' with the next read; followed by anything else
    // it cannot.
    if (carriageReturn != std::string_view::npos && carriageReturn + 1 < window.size()) return invalid();
    return window.size() < kProxyV1MaxSize ? needMore() : invalid();
  }
  // The first test also keeps end - 1 inside the window.
  if (end < kV1Prefix.size() || window[end - 1] != '\r') return invalid();
  ProxyParseResult result{ProxyParse::complete, {}};
  result.header.version = 1;
  // The size counts the '\n', while `line` below stops before the '\r'.
  result.header.size = end + 1;
  const std::string_view line = window.substr(0, end - 1);
  if (line.find('\r') != std::string_view::npos || !parseV1Line(line, result.header)) return invalid();
  return result;
}

// `block` starts at the address itself, and `portAt` is counted from there.
ProxyAddress binaryAddress(std::string_view block, bool ipv6, size_t portAt) {
  ProxyAddress address;
  address.ipv6 = ipv6;
  std::memcpy(address.bytes.data(), block.data(), ipv6 ? 16 : 4);
  address.port = bigEndian16(block, portAt);
  return address;
}

ProxyParseResult parseV2(std::string_view bytes) {
  if (!startsAs(bytes, kV2Signature)) return invalid();
  if (bytes.size() < kProxyV2FixedSize) return needMore();
  const uint8_t versionCommand = byteAt(bytes, 12);
  const uint8_t command = versionCommand & 0x0f;
  if ((versionCommand & 0xf0) != kV2Version || (command != kCommandLocal && command != kCommandProxy)) return invalid();
  // The length field leaves out the fixed part: 12 bytes of addresses after the fixed 16 make a
  // header of 28.
  const size_t size = kProxyV2FixedSize + bigEndian16(bytes, 14);
  // An outsized header is refused as soon as its length is known, without waiting for the rest.
  if (size > kProxyV2MaxSize) return invalid();
  if (bytes.size() < size) return needMore();

  ProxyParseResult result{ProxyParse::complete, {}};
  result.header.version = 2;
  result.header.size = size;
  const uint8_t family = byteAt(bytes, 13) & 0xf0;
  // A health check's LOCAL header and an unspecified family say nothing about the client: what follows
  // the fixed part is skipped whole.
  if (command == kCommandLocal || family == kFamilyUnspec) return result;
  if ((family != kFamilyInet && family != kFamilyInet6) || (byteAt(bytes, 13) & 0x0f) != kTransportStream)
    return invalid();
  const bool ipv6 = family == kFamilyInet6;
  const size_t block = ipv6 ? kInet6Block : kInetBlock;
  const std::string_view payload = bytes.substr(kProxyV2FixedSize, size - kProxyV2FixedSize);
  // The sender states the length, so it may be too short for the addresses of the family it names.
  if (payload.size() < block) return invalid();
  const size_t addressSize = ipv6 ? 16 : 4;
  result.header.addressed = true;
  // The order is source, destination, source port, destination port. For IPv4 the ports are at 8
  // and 10: the source's is 2 * 4 from the start, and the destination's is 4 + 2 from its own
  // address, which begins at 4.
  result.header.source = binaryAddress(payload, ipv6, 2 * addressSize);
  result.header.destination = binaryAddress(payload.substr(addressSize), ipv6, addressSize + 2);
  // The TLVs have to fill the payload exactly; bytes left over make the header invalid.
  if (!parseProxyTlvs(payload.substr(block), result.header.tlvs)) return invalid();
  return result;
}

void appendAddressBytes(std::string& out, const ProxyAddress& address) {
  out.append(reinterpret_cast<const char*>(address.bytes.data()), address.ipv6 ? 16 : 4);
}

std::string addressText(const ProxyAddress& address) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

}  // namespace

ProxyParseResult parseProxyHeader(std::string_view bytes) {
  // Tested first, as front() needs at least one byte.
  if (bytes.empty()) return needMore();
  if (bytes.front() == kV1Prefix.front()) return parseV1(bytes);
  if (bytes.front() == kV2Signature.front()) return parseV2(bytes);
  return invalid();
}

// Each TLV is a type byte, a two-byte length and the value: 01 00 02 68 32 is type 1 with the
// value "h2" and takes 5 bytes. On failure the ones already read stay in `tlvs`.
bool parseProxyTlvs(std::string_view bytes, std::vector<ProxyTlv>& tlvs) {
  while (!bytes.empty()) {
    if (bytes.size() < 3) return false;
    const size_t length = bigEndian16(bytes, 1);
    if (bytes.size() < 3 + length) return false;
    tlvs.push_back({byteAt(bytes, 0), std::string(bytes.substr(3, length))});
    bytes.remove_prefix(3 + length);
  }
  return true;
}

// The keyword follows the source alone, so both addresses have to be of the same family.
std::string writeProxyV1(const ProxyAddress& source, const ProxyAddress& destination) {
  return std::string("PROXY ") + (source.ipv6 ? "TCP6 " : "TCP4 ") + addressText(source) + " " +
         addressText(destination) + " " + std::to_string(source.port) + " " + std::to_string(destination.port) + "\r\n";
}

// Writes the form that parseProxyTlvs reads.
std::string proxyTlvBytes(const ProxyTlv& tlv) {
  std::string out(1, static_cast<char>(tlv.type));
  appendBigEndian16(out, tlv.value.size());
  return out + tlv.value;
}

std::string writeProxyV2(const ProxyAddress& source, const ProxyAddress& destination,
                         const std::vector<ProxyTlv>& tlvs) {
  // The payload is built first because its length stands before it in the header. The family byte
  // comes from the source alone, so here too both addresses must be of one family.
  std::string payload;
  appendAddressBytes(payload, source);
  appendAddressBytes(payload, destination);
  appendBigEndian16(payload, source.port);
  appendBigEndian16(payload, destination.port);
  for (const ProxyTlv& tlv : tlvs) payload += proxyTlvBytes(tlv);

  std::string out(kV2Signature);
  out.push_back(static_cast<char>(kV2Version | kCommandProxy));
  out.push_back(static_cast<char>((source.ipv6 ? kFamilyInet6 : kFamilyInet) | kTransportStream));
  appendBigEndian16(out, payload.size());
  return out + payload;
}

// An empty fact gives no TLV, except the TLS version and cipher, which are written inside the kSsl
// value even when empty.
std::vector<ProxyTlv> proxyTlsTlvs(const ProxyTlsFacts& facts) {
  std::vector<ProxyTlv> tlvs;
  if (!facts.alpn.empty()) tlvs.push_back({proxy_tlv::kAlpn, facts.alpn});
  if (!facts.authority.empty()) tlvs.push_back({proxy_tlv::kAuthority, facts.authority});

  uint8_t client = proxy_tlv::kClientSsl;
  // A presented certificate sets one of two bits: the session bit when it came with a resumed
  // session, otherwise the connection bit.
  if (facts.certPresented) client |= facts.certResumed ? proxy_tlv::kClientCertSess : proxy_tlv::kClientCertConn;
  // The verify field is 0 only for a presented certificate that was checked and passed.
  const bool verified = facts.certPresented && facts.certVerified;
  std::string ssl(1, static_cast<char>(client));
  // Together with the next byte this is the four-byte verify field, highest byte first: 0 or 1.
  ssl.append(3, '\0');
  ssl.push_back(verified ? '\0' : '\1');
  ssl += proxyTlvBytes({proxy_tlv::kSslVersion, facts.version});
  // A subject name is not bounded by TLS as the other fields are: an outsized one is left out rather than
  // overflow the header's 16-bit lengths.
  if (!facts.commonName.empty() && facts.commonName.size() <= kMaxCommonName)
    ssl += proxyTlvBytes({proxy_tlv::kSslCn, facts.commonName});
  ssl += proxyTlvBytes({proxy_tlv::kSslCipher, facts.cipher});
  tlvs.push_back({proxy_tlv::kSsl, std::move(ssl)});

  // Each name gets a TLV of its own, so one type may appear several times.
  for (const std::string& uri : facts.uriNames) tlvs.push_back({proxy_tlv::kClientUri, uri});
  for (const std::string& dns : facts.dnsNames) tlvs.push_back({proxy_tlv::kClientDns, dns});
  if (!facts.sha256.empty()) tlvs.push_back({proxy_tlv::kClientSha256, facts.sha256});
  if (!facts.der.empty()) tlvs.push_back({proxy_tlv::kClientCert, facts.der});
  if (!facts.allowRule.empty()) tlvs.push_back({proxy_tlv::kClientAllowRule, facts.allowRule});
  return tlvs;
}

}  // namespace ferrygate
