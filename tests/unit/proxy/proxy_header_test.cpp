// SPDX-License-Identifier: BSD-2-Clause
#include "proxy/proxy_header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"

namespace ferrygate {
namespace {

using namespace std::string_literals;

// The case tables name their rows; a failure shows the row's name, not its bytes.
template <typename Case>
requires requires(const Case& c) { c.name; }
// The constraint keeps this template off types without a `name`, which GoogleTest then prints in
// its usual way. It has to be in the case types' namespace to be found by argument-dependent
// lookup.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The length is given because the fifth byte is a NUL, at which construction from a plain literal
// would stop.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header with the given version/command and family/transport bytes, and `payload` after its length.
std::string v2(uint8_t versionCommand, uint8_t family, const std::string& payload, size_t length = SIZE_MAX) {
  // SIZE_MAX stands for the payload's real size. Any other value is written as it is, so a row can
  // claim a length that its payload does not have. The field is 16 bits with the high byte first:
  // 12 becomes 00 0c.
  if (length == SIZE_MAX) length = payload.size();
  std::string out = kSignature;
  out += static_cast<char>(versionCommand);
  out += static_cast<char>(family);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length & 0xff);
  return out + payload;
}

// 192.0.2.1:56324 -> 198.51.100.7:443 as a v2 address block.
const std::string kInetBlock = "\xc0\x00\x02\x01\xc6\x33\x64\x07\xdc\x04\x01\xbb"s;
// 2001:db8::1:56324 -> 2001:db8::2:443.
const std::string kInet6Block = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01" + "\x20\x01\x0d\xb8"s +
                                std::string(11, '\0') + "\x02" + "\xdc\x04\x01\xbb"s;

std::string textOf(const ProxyAddress& address) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(address.ipv6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return std::string(text) + " " + std::to_string(address.port);
}

// One row for either version of the header. Rows that expect needMore or invalid stop after
// `status`, as the rest describes a finished header.
struct HeaderCase {
  const char* name;
  std::string bytes;
  ProxyParse status;
  int version = 0;
  std::string source;  // "address port"; empty: not addressed
  std::string destination;
  size_t size = 0;  // the header's bytes; what follows belongs to the connection
  size_t tlvs = 0;
};

class ProxyHeaderParse : public testing::TestWithParam<HeaderCase> {};

TEST_P(ProxyHeaderParse, Case) {
  const HeaderCase& c = GetParam();
  const ProxyParseResult result = parseProxyHeader(c.bytes);
  ASSERT_EQ(result.status, c.status);
  // The header's fields are compared only once it is complete.
  if (c.status != ProxyParse::complete) return;
  const ProxyHeader& header = result.header;
  EXPECT_EQ(header.version, c.version);
  EXPECT_EQ(header.size, c.size);
  // An empty `source` is itself an expectation: the header must parse but give no addresses, as
  // with UNKNOWN in v1 and LOCAL or an unspecified family in v2.
  EXPECT_EQ(header.addressed, !c.source.empty());
  if (header.addressed) {
    EXPECT_EQ(textOf(header.source), c.source);
    EXPECT_EQ(textOf(header.destination), c.destination);
  }
  EXPECT_EQ(header.tlvs.size(), c.tlvs);
}

const std::string kTcp4 = "PROXY TCP4 192.0.2.1 198.51.100.7 56324 443\r\n";
const std::string kTcp6 = "PROXY TCP6 2001:db8::1 2001:db8::2 56324 443\r\n";
// The longest TCP6 line with full addresses: 11 bytes of prefix, two addresses of 39, two ports of
// 5, three blanks less the one in the prefix, and the line end make 104.
const std::string kLongestV1 =
    "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
// ALPN "h2" and a NOOP TLV of three bytes.
const std::string kTwoTlvs = "\x01\x00\x02h2\x04\x00\x03xyz"s;

// A v1 line may have 107 bytes with its line end. "PROXY UNKNOWN " has 14, so 92 more and the line
// end make 108, one too many; 114 bytes without a line end are invalid rather than unfinished.
// Input is needMore only while it can still grow into a header, so a first byte of 0x16 fails at
// once. After UNKNOWN the rest of the line is skipped but still counts towards the size: 35 bytes
// there, leaving the x to the connection.
INSTANTIATE_TEST_SUITE_P(
    V1, ProxyHeaderParse,
    testing::Values(
        HeaderCase{"Tcp4", kTcp4, ProxyParse::complete, 1, "192.0.2.1 56324", "198.51.100.7 443", kTcp4.size()},
        HeaderCase{"Tcp4WithDataAfter", kTcp4 + "GET / HTTP/1.0\r\n", ProxyParse::complete, 1, "192.0.2.1 56324",
                   "198.51.100.7 443", kTcp4.size()},
        HeaderCase{"Tcp6", kTcp6, ProxyParse::complete, 1, "2001:db8::1 56324", "2001:db8::2 443", kTcp6.size()},
        HeaderCase{"Longest", kLongestV1, ProxyParse::complete, 1, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535",
                   "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535", 104},
        HeaderCase{"Unknown", "PROXY UNKNOWN\r\n", ProxyParse::complete, 1, "", "", 15},
        HeaderCase{"UnknownWithAddresses", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\nx", ProxyParse::complete, 1, "", "",
                   35},
        HeaderCase{"Empty", "", ProxyParse::needMore}, HeaderCase{"FirstByte", "P", ProxyParse::needMore},
        HeaderCase{"TruncatedLine", kTcp4.substr(0, 30), ProxyParse::needMore},
        HeaderCase{"TruncatedBeforeLineFeed", kTcp4.substr(0, kTcp4.size() - 1), ProxyParse::needMore},
        HeaderCase{"NoLineEndIn107Bytes", "PROXY UNKNOWN " + std::string(100, 'a'), ProxyParse::invalid},
        HeaderCase{"LineOf108Bytes", "PROXY UNKNOWN " + std::string(92, 'a') + "\r\n", ProxyParse::invalid},
        HeaderCase{"BadSignature", "PROXI TCP4 192.0.2.1 198.51.100.7 1 2\r\n", ProxyParse::invalid},
        HeaderCase{"NotAHeader", "GET / HTTP/1.1\r\n", ProxyParse::invalid},
        HeaderCase{"TlsClientHello", "\x16\x03\x01\x02\x00"s, ProxyParse::invalid},
        HeaderCase{"BareLineFeed", "PROXY TCP4 192.0.2.1 198.51.100.7 1 2\n", ProxyParse::invalid},
        HeaderCase{"CarriageReturnInside", "PROXY TCP4 192.0.2.1\r 198.51.100.7 1 2\r\n", ProxyParse::invalid},
        HeaderCase{"UnknownProtocol", "PROXY UDP4 192.0.2.1 198.51.100.7 1 2\r\n", ProxyParse::invalid},
        HeaderCase{"Ipv6InTcp4", "PROXY TCP4 2001:db8::1 2001:db8::2 1 2\r\n", ProxyParse::invalid},
        HeaderCase{"Ipv4InTcp6", "PROXY TCP6 192.0.2.1 198.51.100.7 1 2\r\n", ProxyParse::invalid},
        HeaderCase{"MixedFamilies", "PROXY TCP4 192.0.2.1 2001:db8::2 1 2\r\n", ProxyParse::invalid},
        HeaderCase{"PortTooLarge", "PROXY TCP4 192.0.2.1 198.51.100.7 65536 2\r\n", ProxyParse::invalid},
        HeaderCase{"PortLeadingZero", "PROXY TCP4 192.0.2.1 198.51.100.7 080 2\r\n", ProxyParse::invalid},
        HeaderCase{"PortSigned", "PROXY TCP4 192.0.2.1 198.51.100.7 +80 2\r\n", ProxyParse::invalid},
        HeaderCase{"MissingPort", "PROXY TCP4 192.0.2.1 198.51.100.7 80\r\n", ProxyParse::invalid},
        HeaderCase{"ExtraField", "PROXY TCP4 192.0.2.1 198.51.100.7 80 81 82\r\n", ProxyParse::invalid},
        HeaderCase{"DoubleBlank", "PROXY TCP4 192.0.2.1  198.51.100.7 80 81\r\n", ProxyParse::invalid},
        HeaderCase{"OctetTooLarge", "PROXY TCP4 192.0.2.256 198.51.100.7 80 81\r\n", ProxyParse::invalid},
        HeaderCase{"JustPrefix", "PROXY \r\n", ProxyParse::invalid}),
    test::ByCaseName());

// Sizes are the 16 fixed bytes plus the stated length: 28 with an IPv4 block of 12, 52 with an
// IPv6 block of 36. The largest row has a TLV of 0x0ff1 = 4081 bytes, thus 28 + 3 + 4081 = 4112.
// Oversized claims one byte more than that and is refused from its length alone, without waiting
// for the bytes. LOCAL skips its payload unread, so three bytes that form no TLV are accepted
// there, while a PROXY command with a cut TLV is invalid.
INSTANTIATE_TEST_SUITE_P(
    V2, ProxyHeaderParse,
    testing::Values(
        HeaderCase{"Inet", v2(0x21, 0x11, kInetBlock), ProxyParse::complete, 2, "192.0.2.1 56324", "198.51.100.7 443",
                   28},
        HeaderCase{"InetWithDataAfter", v2(0x21, 0x11, kInetBlock) + "\x16\x03\x01", ProxyParse::complete, 2,
                   "192.0.2.1 56324", "198.51.100.7 443", 28},
        HeaderCase{"Inet6", v2(0x21, 0x21, kInet6Block), ProxyParse::complete, 2, "2001:db8::1 56324",
                   "2001:db8::2 443", 52},
        HeaderCase{"InetWithTlvs", v2(0x21, 0x11, kInetBlock + kTwoTlvs), ProxyParse::complete, 2, "192.0.2.1 56324",
                   "198.51.100.7 443", 28 + kTwoTlvs.size(), 2},
        HeaderCase{"EmptyTlv", v2(0x21, 0x11, kInetBlock + "\x04\x00\x00"s), ProxyParse::complete, 2, "192.0.2.1 56324",
                   "198.51.100.7 443", 31, 1},
        HeaderCase{"Local", v2(0x20, 0x00, ""), ProxyParse::complete, 2, "", "", 16},
        HeaderCase{"LocalWithAddresses", v2(0x20, 0x11, kInetBlock), ProxyParse::complete, 2, "", "", 28},
        HeaderCase{"LocalSkipsAnything", v2(0x20, 0x00, "\x01\x02\x03"s), ProxyParse::complete, 2, "", "", 19},
        HeaderCase{"Unspec", v2(0x21, 0x00, ""), ProxyParse::complete, 2, "", "", 16},
        HeaderCase{"Largest", v2(0x21, 0x11, kInetBlock + "\x04\x0f\xf1"s + std::string(4081, 'x')),
                   ProxyParse::complete, 2, "192.0.2.1 56324", "198.51.100.7 443", kProxyV2MaxSize, 1},
        HeaderCase{"FirstByte", "\r", ProxyParse::needMore},
        HeaderCase{"TruncatedSignature", kSignature.substr(0, 7), ProxyParse::needMore},
        HeaderCase{"TruncatedFixedPart", v2(0x21, 0x11, "").substr(0, 15), ProxyParse::needMore},
        HeaderCase{"TruncatedAddresses", v2(0x21, 0x11, kInetBlock).substr(0, 20), ProxyParse::needMore},
        HeaderCase{"TruncatedTlvs", v2(0x21, 0x11, kInetBlock + kTwoTlvs).substr(0, 35), ProxyParse::needMore},
        HeaderCase{"Oversized", v2(0x21, 0x11, kInetBlock, kProxyV2MaxSize - 15), ProxyParse::invalid},
        HeaderCase{"LargestLength", v2(0x21, 0x11, kInetBlock, 0xffff), ProxyParse::invalid},
        HeaderCase{"BadSignature", "\r\n\r\n\0\r\nQUIT\r"s, ProxyParse::invalid},
        HeaderCase{"Version1Binary", v2(0x11, 0x11, kInetBlock), ProxyParse::invalid},
        HeaderCase{"Version3", v2(0x31, 0x11, kInetBlock), ProxyParse::invalid},
        HeaderCase{"UnknownCommand", v2(0x22, 0x11, kInetBlock), ProxyParse::invalid},
        HeaderCase{"UnixFamily", v2(0x21, 0x31, std::string(216, '\0')), ProxyParse::invalid},
        HeaderCase{"UnknownFamily", v2(0x21, 0x41, kInetBlock), ProxyParse::invalid},
        HeaderCase{"Datagram", v2(0x21, 0x12, kInetBlock), ProxyParse::invalid},
        HeaderCase{"UnspecTransport", v2(0x21, 0x10, kInetBlock), ProxyParse::invalid},
        HeaderCase{"InetBlockTooShort", v2(0x21, 0x11, kInetBlock.substr(0, 11)), ProxyParse::invalid},
        HeaderCase{"Inet6BlockTooShort", v2(0x21, 0x21, kInetBlock), ProxyParse::invalid},
        HeaderCase{"TlvPastTheEnd", v2(0x21, 0x11, kInetBlock + "\x01\x00\x05h2"s), ProxyParse::invalid},
        HeaderCase{"TlvHeaderCut", v2(0x21, 0x11, kInetBlock + "\x01\x00"s), ProxyParse::invalid}),
    test::ByCaseName());

ProxyAddress address(const char* text, uint16_t port) {
  ProxyAddress out;
  out.ipv6 = std::string_view(text).find(':') != std::string_view::npos;
  inet_pton(out.ipv6 ? AF_INET6 : AF_INET, text, out.bytes.data());
  out.port = port;
  return out;
}

// The ports are not part of a row: the test uses 56324 and 443 throughout, and `v1` has to contain
// them.
struct WriteCase {
  const char* name;
  const char* source;
  const char* destination;
  std::string v1;  // the exact line
};

class ProxyHeaderWrite : public testing::TestWithParam<WriteCase> {};

// What is written parses back to the same addresses, and v1 reads exactly as the protocol's examples do.
TEST_P(ProxyHeaderWrite, RoundTrip) {
  const WriteCase& c = GetParam();
  const ProxyAddress source = address(c.source, 56324), destination = address(c.destination, 443);
  const std::vector<ProxyTlv> tlvs{{proxy_tlv::kAlpn, "h2"}, {proxy_tlv::kAuthority, "a.test"}};
  const std::string line = writeProxyV1(source, destination);
  EXPECT_EQ(line, c.v1);
  // Both versions go through the same parser and the same checks, which ties the writers to
  // parseProxyHeader rather than to a second copy of the v2 layout.
  for (const std::string& bytes : {line, writeProxyV2(source, destination, tlvs)}) {
    // The extra text shows that the parser finds the header's end by itself: the size must be that
    // of the written bytes alone.
    const ProxyParseResult parsed = parseProxyHeader(bytes + "after");
    ASSERT_EQ(parsed.status, ProxyParse::complete);
    EXPECT_EQ(parsed.header.size, bytes.size());
    EXPECT_TRUE(parsed.header.addressed);
    EXPECT_EQ(parsed.header.source, source);
    EXPECT_EQ(parsed.header.destination, destination);
    // A v1 line has no place for TLVs, so they are compared for v2 only, including their order.
    if (parsed.header.version == 2) {
      EXPECT_EQ(parsed.header.tlvs, tlvs);
    }
  }
}

// The mapped row must stay TCP6 and keep its mapped spelling; turning it into TCP4 would change
// the address that is read back.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyHeaderWrite,
    testing::Values(WriteCase{"Ipv4", "192.0.2.1", "198.51.100.7", "PROXY TCP4 192.0.2.1 198.51.100.7 56324 443\r\n"},
                    WriteCase{"Ipv6", "2001:db8::1", "::1", "PROXY TCP6 2001:db8::1 ::1 56324 443\r\n"},
                    WriteCase{"Ipv4Mapped", "::ffff:192.0.2.1", "::ffff:127.0.0.1",
                              "PROXY TCP6 ::ffff:192.0.2.1 ::ffff:127.0.0.1 56324 443\r\n"}),
    test::ByCaseName());

// `outer` and `sub` are compared as whole vectors, so both the order and the absence of a TLV
// matter. For the verify field a row says only whether it is zero, not which other value it has.
struct TlsCase {
  const char* name;
  ProxyTlsFacts facts;
  std::vector<ProxyTlv> outer;  // the TLVs besides SSL, in order
  uint8_t client;
  bool verifyZero;
  std::vector<ProxyTlv> sub;  // the SSL TLV's sub-fields
};

class ProxyTlsTlvs : public testing::TestWithParam<TlsCase> {};

// The SSL TLV: one client byte, the 32-bit verify field, then its sub-fields.
TEST_P(ProxyTlsTlvs, Layout) {
  const TlsCase& c = GetParam();
  std::vector<ProxyTlv> tlvs = proxyTlsTlvs(c.facts);
  ASSERT_FALSE(tlvs.empty());
  // The SSL TLV is last here because no row sets names, a digest, an encoding or a rule, which
  // would follow it. It is copied, as a reference would dangle after pop_back.
  const ProxyTlv ssl = tlvs.back();
  tlvs.pop_back();
  EXPECT_EQ(tlvs, c.outer);
  ASSERT_EQ(ssl.type, proxy_tlv::kSsl);
  // Five bytes are needed before the reads below; on a shorter value substr(5) would throw instead
  // of failing the test cleanly.
  ASSERT_GE(ssl.value.size(), 5u);
  EXPECT_EQ(static_cast<uint8_t>(ssl.value[0]), c.client);
  // Comparing with four NUL bytes tells zero from nonzero without depending on the byte order.
  EXPECT_EQ(ssl.value.substr(1, 4) == std::string(4, '\0'), c.verifyZero);
  std::vector<ProxyTlv> sub;
  // The sub-fields have the same type, length and value layout as the outer TLVs, so the same
  // parser reads them. It must accept the rest of the value to its end.
  ASSERT_TRUE(parseProxyTlvs(std::string_view(ssl.value).substr(5), sub));
  EXPECT_EQ(sub, c.sub);
}

// The common facts of the rows, which differ in the certificate's state. The common name is set
// only with a presented certificate, so the row without one expects no such sub-field.
ProxyTlsFacts facts(bool presented, bool resumed, bool verified) {
  ProxyTlsFacts f;
  f.alpn = "h2";
  f.authority = "a.test";
  f.version = "TLSv1.3";
  f.cipher = "TLS_AES_128_GCM_SHA256";
  f.certPresented = presented;
  f.certResumed = resumed;
  f.certVerified = verified;
  if (presented) f.commonName = "client one";
  return f;
}

const std::vector<ProxyTlv> kOuter{{proxy_tlv::kAlpn, "h2"}, {proxy_tlv::kAuthority, "a.test"}};
const std::vector<ProxyTlv> kSubWithoutCn{{proxy_tlv::kSslVersion, "TLSv1.3"},
                                          {proxy_tlv::kSslCipher, "TLS_AES_128_GCM_SHA256"}};
// The common name stands between version and cipher, not at the end; the comparison depends on
// that place.
const std::vector<ProxyTlv> kSubWithCn{{proxy_tlv::kSslVersion, "TLSv1.3"},
                                       {proxy_tlv::kSslCn, "client one"},
                                       {proxy_tlv::kSslCipher, "TLS_AES_128_GCM_SHA256"}};

// The certificate's facts follow the SSL TLV, one TLV per name, in the order of their types.
TEST(ProxyTlsTlvsFacts, FollowTheSslTlvInTheOrderOfTheirTypes) {
  // Starting from a verified certificate gives ALPN, authority and SSL at indexes 0 to 2, the same
  // three as without the added facts.
  ProxyTlsFacts f = facts(true, false, true);
  f.uriNames = {"spiffe://example.org/web", "urn:example:web"};
  f.dnsNames = {"web.example.org"};
  f.sha256 = std::string(32, '\x5a');
  // The length keeps the final NUL in the value. Four bytes are enough, since the encoding is
  // passed on as it is and not parsed.
  f.der = std::string("\x30\x82\x01\x00", 4);
  f.allowRule = "uri:spiffe://example.org/web";
  std::vector<ProxyTlv> tlvs = proxyTlsTlvs(f);
  // Three TLVs as before, then two URI names, one DNS name, the digest, the encoding and the rule:
  // 3 + 6 = 9.
  ASSERT_EQ(tlvs.size(), 9u);
  EXPECT_EQ(tlvs[2].type, proxy_tlv::kSsl);
  // A repeated fact repeats its type: the two URI names are two TLVs of type 0xE0, in the order in
  // which they were given.
  EXPECT_EQ(std::vector<ProxyTlv>(tlvs.begin() + 3, tlvs.end()),
            (std::vector<ProxyTlv>{{0xE0, "spiffe://example.org/web"},
                                   {0xE0, "urn:example:web"},
                                   {0xE1, "web.example.org"},
                                   {0xE2, std::string(32, '\x5a')},
                                   {0xE3, std::string("\x30\x82\x01\x00", 4)},
                                   {0xE4, "uri:spiffe://example.org/web"}}));
  // Without them the TLVs are those of a tunnel that passes on no facts.
  EXPECT_EQ(std::vector<ProxyTlv>(tlvs.begin(), tlvs.begin() + 3), proxyTlsTlvs(facts(true, false, true)));
}

// The client byte is a set of bits: 0x01 for TLS, 0x02 for a certificate presented on this
// connection and 0x04 for one from the resumed session. Verified thus gives 0x01 + 0x02 = 0x03,
// and Resumed gives 0x01 + 0x04 = 0x05, without 0x02. The verify field is zero only for a verified
// certificate, so it is nonzero both for an unchecked one and for none at all.
INSTANTIATE_TEST_SUITE_P(
    Table, ProxyTlsTlvs,
    testing::Values(TlsCase{"NoCertificate", facts(false, false, false), kOuter, 0x01, false, kSubWithoutCn},
                    TlsCase{"Verified", facts(true, false, true), kOuter, 0x03, true, kSubWithCn},
                    TlsCase{"Unchecked", facts(true, false, false), kOuter, 0x03, false, kSubWithCn},
                    TlsCase{"Resumed", facts(true, true, true), kOuter, 0x05, true, kSubWithCn},
                    TlsCase{"NoAlpnNoName",
                            [] {
                              ProxyTlsFacts f = facts(false, false, false);
                              // An empty ALPN or authority must leave its TLV out altogether, not
                              // write one of length zero; the SSL TLV is then the only one.
                              f.alpn.clear();
                              f.authority.clear();
                              return f;
                            }(),
                            {},
                            0x01,
                            false,
                            kSubWithoutCn},
                    TlsCase{"OutsizedNameLeftOut",
                            [] {
                              ProxyTlsFacts f = facts(true, false, true);
                              // A name of 1025 bytes is dropped, not cut short. The client byte
                              // and the verify field still report a verified certificate, so a
                              // reader can't take a missing name for a missing certificate.
                              f.commonName = std::string(1025, 'n');
                              return f;
                            }(),
                            kOuter, 0x03, true, kSubWithoutCn}),
    test::ByCaseName());

}  // namespace
}  // namespace ferrygate
