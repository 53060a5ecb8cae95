// SPDX-License-Identifier: BSD-2-Clause
// proxy/proxy_header.h — the PROXY protocol header a balancer puts before a connection's bytes (text v1,
// binary v2): a parser over the bytes received so far and writers for both versions. Pure functions over
// bytes, no sockets, so they can be fuzzed on their own.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrygate {

// A v1 header is one line of at most 107 bytes.
inline constexpr size_t kProxyV1MaxSize = 107;
// A v2 header is 16 bytes and up to 65535 more; more than a few TLVs' worth is refused, so a peer cannot
// make a connection buffer 64 KiB before it has said anything.
inline constexpr size_t kProxyV2FixedSize = 16;
inline constexpr size_t kProxyV2MaxSize = kProxyV2FixedSize + 4096;
// The largest v2 header sent to a backend: one that a receiver holding a header in 4 KiB, as this one's
// reader does, still takes whole.
inline constexpr size_t kProxyV2SendLimit = 4096;

// An IP address and port as the header carries them: 4 or 16 bytes, network order.
struct ProxyAddress {
  bool ipv6 = false;
  std::array<uint8_t, 16> bytes{};
  uint16_t port = 0;

  bool operator==(const ProxyAddress&) const = default;
};

// One type-length-value field of a v2 header.
struct ProxyTlv {
  uint8_t type = 0;
  std::string value;

  bool operator==(const ProxyTlv&) const = default;
};

// TLV types written and understood here.
namespace proxy_tlv {
inline constexpr uint8_t kAlpn = 0x01;
inline constexpr uint8_t kAuthority = 0x02;
inline constexpr uint8_t kSsl = 0x20;
inline constexpr uint8_t kSslVersion = 0x21;
inline constexpr uint8_t kSslCn = 0x22;
inline constexpr uint8_t kSslCipher = 0x23;
// The client certificate's facts that have no type of the protocol's own, in the range it leaves to
// applications; each name or fact is a TLV of its own.
inline constexpr uint8_t kClientUri = 0xE0;        // a URI subject alternative name
inline constexpr uint8_t kClientDns = 0xE1;        // a DNS subject alternative name
inline constexpr uint8_t kClientSha256 = 0xE2;     // the SHA-256 digest of the DER certificate, 32 bytes
inline constexpr uint8_t kClientCert = 0xE3;       // the DER certificate
inline constexpr uint8_t kClientAllowRule = 0xE4;  // the "allow" rule that admitted it, as written
// Bits of the SSL TLV's client field.
inline constexpr uint8_t kClientSsl = 0x01;
inline constexpr uint8_t kClientCertConn = 0x02;
inline constexpr uint8_t kClientCertSess = 0x04;
}  // namespace proxy_tlv

struct ProxyHeader {
  int version = 0;         // 1 or 2
  bool addressed = false;  // false: v2 LOCAL, v1 UNKNOWN, v2 UNSPEC; the connection's own addresses stand
  ProxyAddress source, destination;
  std::vector<ProxyTlv> tlvs;  // v2 only, in the order sent
  size_t size = 0;             // bytes the header took, all of them from the start of the input
};

enum class ProxyParse {
  complete,  // `header` is set
  needMore,  // every byte given belongs to a header that goes on
  invalid,   // no valid header starts with these bytes
};

struct ProxyParseResult {
  ProxyParse status = ProxyParse::needMore;
  ProxyHeader header;
};

// Parses the header at the start of `bytes`, the version told by its first bytes. Bytes after the header
// are never looked at, so a reader that feeds only what `needMore` asked for consumes nothing beyond it.
ProxyParseResult parseProxyHeader(std::string_view bytes);

// The TLVs of `bytes` (a v2 header's tail, or an SSL TLV's sub-fields); false when one runs past the end.
bool parseProxyTlvs(std::string_view bytes, std::vector<ProxyTlv>& tlvs);

// The v1 line for source and destination ("PROXY TCP4 ..." or "PROXY TCP6 ..."); the two must be of one
// family.
std::string writeProxyV1(const ProxyAddress& source, const ProxyAddress& destination);

// The v2 PROXY header for source and destination (of one family) with `tlvs`, each at most 65535 bytes.
std::string writeProxyV2(const ProxyAddress& source, const ProxyAddress& destination,
                         const std::vector<ProxyTlv>& tlvs = {});

// The bytes of one TLV, also for the sub-fields of the SSL TLV.
std::string proxyTlvBytes(const ProxyTlv& tlv);

// What a TLS listener knows of its client after the handshake, as the v2 TLVs carry it.
struct ProxyTlsFacts {
  std::string alpn;       // the negotiated protocol; empty: none
  std::string authority;  // the server name the client asked for; empty: none
  std::string version;    // "TLSv1.3"
  std::string cipher;     // OpenSSL's name of the negotiated cipher
  bool certPresented = false;
  bool certResumed = false;  // the certificate came with a resumed session, not over this connection
  bool certVerified = false;
  std::string commonName;  // the certificate subject's CN; empty: none
  // The certificate's facts a tunnel chose to pass on; empty when not chosen, or when it has none.
  std::vector<std::string> uriNames, dnsNames;
  std::string sha256;     // the digest's 32 bytes
  std::string der;        // the certificate
  std::string allowRule;  // the admitting rule, as written
};

// ALPN, AUTHORITY and SSL (with VERSION, CIPHER and CN) as a TLS listener sends them, then the certificate's
// chosen facts: its URI names, its DNS names, its digest, itself and the admitting rule.
std::vector<ProxyTlv> proxyTlsTlvs(const ProxyTlsFacts& facts);

}  // namespace ferrygate
