// SPDX-License-Identifier: BSD-2-Clause
// The PROXY protocol through the built binary: haproxy in front sending v1 and v2 headers, nginx behind
// reading the header the tunnel sends, clients that send no header or a bad one, and the TLVs of a TLS
// listener read back by a backend of our own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "proxy/proxy_header.h"
#include "support/case_name.h"
#include "support/certs.h"
#include "support/daemon.h"
#include "support/metrics_scrape.h"
#include "support/net.h"
#include "support/proxy_peers.h"
#include "support/stream_peer.h"
#include "support/tls_peers.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::string_literals;

// Every case table below names its rows; a failure shows the row's name, not its bytes.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The local port of a connection, as the peer sees its source port.
int localPort(const Conn& conn) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// What comes back over `conn` until the end, through TLS when `tls`.
std::string answer(Conn& conn, bool tls) {
  if (!tls) return conn.readAll();
  const SslContext context = testClientContext();
  StreamPeer peer(conn, context.get(), false);
  if (!peer.ready()) return "<handshake failed>";
  return peer.receiveAll().data;
}

Json listenSide(const std::string& host, int port, bool tls) {
  Json listen = endpointJson(port, host);
  if (tls) listen["certs"] = Json::array({certJson(localhostCert().cert, localhostCert().key)});
  return listen;
}

Json connectSide(int port, bool tls, const std::string& version) {
  Json connect = endpointJson(port);
  connect["timeout"] = 5;
  connect["proxy-protocol"] = version;
  if (tls) connect.update({{"tls", true}, {"server-verify", "skip"}});
  return connect;
}

struct PeerCase {
  const char* name;
  std::string front;  // "": the client connects to the tunnel itself; else haproxy's "send-proxy" option
  std::string back;   // "proxy-protocol"
  std::string clientHost;
  bool tlsListen;
  bool tlsBackend;
};

class ProxyPeers : public testing::TestWithParam<PeerCase> {};

// nginx behind the tunnel sees the client's own address and port as the source (passed on from haproxy's
// header when haproxy is in front) and the tunnel's listening address as the destination.
TEST_P(ProxyPeers, BackendSeesTheClient) {
  const PeerCase& c = GetParam();
  for (const char* peer : {"haproxy", "nginx"}) {
    if (!havePeer(peer)) GTEST_SKIP() << peer << " is not installed (scripts/install-deps installs it)";
  }
  const TempDir dir;
  const int nginxPort = freePort();
  const auto nginx = startNginxProxyEcho(dir, nginxPort, c.tlsBackend ? &localhostCert() : nullptr);

  // Behind haproxy the tunnel listens on IPv4 whatever the client uses; alone, on the client's family.
  const std::string tunnelHost = c.front.empty() ? c.clientHost : "127.0.0.1";
  const int tunnelPort = freePort(tunnelHost);
  Json listen = listenSide(tunnelHost, tunnelPort, c.tlsListen);
  if (!c.front.empty()) listen["accept-proxy"] = true;
  Daemon daemon(configJson({tunnelJson(listen, connectSide(nginxPort, c.tlsBackend, c.back))}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  int entryPort = tunnelPort;
  std::unique_ptr<Child> haproxy;
  if (!c.front.empty()) {
    entryPort = freePort(c.clientHost);
    haproxy = startHaproxyFront(dir, c.clientHost, entryPort, tunnelPort, c.front);
  }
  Conn conn = Conn::dial(c.clientHost, entryPort);
  ASSERT_TRUE(conn.valid());
  // An IPv6 source beside the IPv4 listener goes out with the listener's address IPv4-mapped.
  const bool mapped = c.clientHost != tunnelHost;
  const std::string expected = c.clientHost + " " + std::to_string(localPort(conn)) + " " + (mapped ? "::ffff:" : "") +
                               tunnelHost + " " + std::to_string(tunnelPort) + "\n";
  EXPECT_EQ(answer(conn, c.tlsListen), expected) << daemon.err();
}

INSTANTIATE_TEST_SUITE_P(Table, ProxyPeers,
                         testing::Values(PeerCase{"V1ToV1Ipv4Plain", "send-proxy", "v1", "127.0.0.1", false, false},
                                         PeerCase{"V2ToV2Ipv6Plain", "send-proxy-v2", "v2", "::1", false, false},
                                         PeerCase{"V1ToV2Ipv6TlsListener", "send-proxy", "v2", "::1", true, false},
                                         PeerCase{"V2ToV1Ipv4TlsBoth", "send-proxy-v2", "v1", "127.0.0.1", true, true},
                                         PeerCase{"V2ToV2Ipv4TlsBoth", "send-proxy-v2", "v2", "127.0.0.1", true, true},
                                         PeerCase{"V1ToV1Ipv6TlsBackend", "send-proxy", "v1", "::1", false, true},
                                         PeerCase{"DirectV2Ipv4TlsBackend", "", "v2", "127.0.0.1", false, true},
                                         PeerCase{"DirectV1Ipv6TlsBoth", "", "v1", "::1", true, true}),
                         test::ByCaseName());

// A plain tunnel that takes headers from its clients, to a backend of the test's own.
Json acceptingTunnel(int listenPort, int backendPort) {
  Json tunnel = tunnelJson(listenPort, backendPort);
  tunnel["listen"]["accept-proxy"] = true;
  tunnel["listen"]["handshake-timeout"] = 1;
  return tunnel;
}

struct RefusedCase {
  const char* name;
  std::string sent;  // then nothing more, the connection left open
};

class ProxyRefused : public testing::TestWithParam<RefusedCase> {};

// The tunnel closes the client (at once, or when the limit passes) and never dials; nothing is reported.
TEST_P(ProxyRefused, ClosedWithoutDial) {
  Server backend(echoBack);
  const int listenPort = freePort();
  Daemon daemon(configJson({acceptingTunnel(listenPort, backend.port())}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn conn = Conn::dial("127.0.0.1", listenPort);
  ASSERT_TRUE(conn.valid());
  ASSERT_TRUE(conn.sendAll(GetParam().sent));
  EXPECT_TRUE(conn.atEnd());
  // Accepted in order: once the probe is in, a dial made for the client would have been counted before it.
  Conn probe = Conn::dial("127.0.0.1", backend.port());
  ASSERT_TRUE(waitUntil([&] { return backend.accepted() >= 1; }));
  EXPECT_EQ(backend.accepted(), 1);
  EXPECT_EQ(count(daemon.err(), "\n"), 1u) << daemon.err();  // the start line alone
}

const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

INSTANTIATE_TEST_SUITE_P(Table, ProxyRefused,
                         testing::Values(RefusedCase{"Silent", ""}, RefusedCase{"TruncatedV1", "PROXY TCP4 192.0.2.1 "},
                                         RefusedCase{"TruncatedV2", kV2Signature + "\x21\x11\x00\x0c\xc0\x00"s},
                                         RefusedCase{"NotAHeader", "GET / HTTP/1.0\r\n\r\n"},
                                         RefusedCase{"TlsClientHello", "\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03"s},
                                         RefusedCase{"V1WrongFamily", "PROXY TCP4 2001:db8::1 2001:db8::2 1 2\r\n"},
                                         RefusedCase{"V2UnixFamily",
                                                     kV2Signature + "\x21\x31\x00\xd8"s + std::string(216, '\0')},
                                         RefusedCase{"V2Oversized", kV2Signature + "\x21\x11\xff\xff"s},
                                         RefusedCase{"V1TooLong", "PROXY UNKNOWN " + std::string(120, 'x')}),
                         test::ByCaseName());

struct AcceptedCase {
  const char* name;
  std::string header;
  std::string source;  // what the backend's header names as the source; empty: the client's own address
};

class ProxyAccepted : public testing::TestWithParam<AcceptedCase> {};

// The header is taken off and nothing after it: the backend gets its own header and then exactly the bytes
// the client sent after its header, in the same write.
TEST_P(ProxyAccepted, BytesAfterTheHeaderPassOn) {
  std::string received;
  Server backend([&](Conn& conn) { received = conn.readAll(); });
  const int listenPort = freePort();
  Json tunnel = acceptingTunnel(listenPort, backend.port());
  tunnel["connect"]["proxy-protocol"] = "v1";
  Daemon daemon(configJson({tunnel}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn conn = Conn::dial("127.0.0.1", listenPort);
  ASSERT_TRUE(conn.valid());
  ASSERT_TRUE(conn.sendAll(GetParam().header + "PROXY payload"));
  conn.shutdownSend();
  EXPECT_TRUE(conn.atEnd());
  backend.stop();
  const std::string source =
      GetParam().source.empty() ? "127.0.0.1 127.0.0.1 " + std::to_string(localPort(conn)) : GetParam().source;
  EXPECT_EQ(received, "PROXY TCP4 " + source + " " + std::to_string(listenPort) + "\r\nPROXY payload");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyAccepted,
    testing::Values(AcceptedCase{"V1", "PROXY TCP4 192.0.2.1 198.51.100.7 56324 443\r\n", "192.0.2.1 127.0.0.1 56324"},
                    AcceptedCase{"V2",
                                 kV2Signature + "\x21\x11\x00\x0c\xc0\x00\x02\x01\xc6\x33\x64\x07\xdc\x04\x01\xbb"s,
                                 "192.0.2.1 127.0.0.1 56324"},
                    AcceptedCase{"V2WithTlvs",
                                 kV2Signature + "\x21\x11\x00\x15\xc0\x00\x02\x01\xc6\x33\x64\x07\xdc\x04\x01\xbb"s +
                                     "\x01\x00\x02h2\x04\x00\x01x"s,
                                 "192.0.2.1 127.0.0.1 56324"},
                    AcceptedCase{"V2LocalKeepsThePeer", kV2Signature + "\x20\x00\x00\x00"s, ""},
                    AcceptedCase{"V1UnknownKeepsThePeer", "PROXY UNKNOWN\r\n", ""}),
    test::ByCaseName());

struct SenderCase {
  const char* name;
  std::string listenHost;  // "::": every address, IPv4 clients as IPv4-mapped peers
  std::string source;      // the client's own address
  std::vector<std::string> senders;
  bool trusted;
};

class ProxySenders : public testing::TestWithParam<SenderCase> {};

// With "accept-proxy-from" a named peer's header is taken as without it; any other peer is closed unread and
// never dialled for, counted, and logged under its own address.
TEST_P(ProxySenders, OnlyNamedPeersMayAnnounce) {
  const SenderCase& c = GetParam();
  Server backend(echoBack);
  const int listenPort = freePort(c.listenHost);
  const int metricsPort = freePort();
  Json tunnel = acceptingTunnel(listenPort, backend.port());
  tunnel["listen"]["address"] = c.listenHost == "::" ? "" : c.listenHost;
  tunnel["listen"]["accept-proxy-from"] = c.senders;
  Json config = configJson({tunnel});
  config["metrics"] = metricsJson(metricsPort);
  config["log"] = "errors";
  Daemon daemon(config);
  ASSERT_TRUE(daemon.started()) << daemon.err();

  const bool v6 = c.source.find(':') != std::string::npos;
  Conn conn = Conn::dialFrom(c.source, v6 ? "::1" : "127.0.0.1", listenPort);
  ASSERT_TRUE(conn.valid()) << std::strerror(errno);
  ASSERT_TRUE(conn.sendAll("PROXY TCP4 192.0.2.1 198.51.100.7 56324 443\r\nping"));
  conn.shutdownSend();
  EXPECT_EQ(conn.readAll(), c.trusted ? "ping" : "");
  // Accepted in order: once the probe is in, a dial made for the client would have been counted before it.
  Conn probe = Conn::dial("127.0.0.1", backend.port());
  ASSERT_TRUE(waitUntil([&] { return backend.accepted() >= (c.trusted ? 2 : 1); }));
  EXPECT_EQ(backend.accepted(), c.trusted ? 2 : 1);

  const std::string label = "<" + tunnel["listen"]["address"].get<std::string>() + ":" + std::to_string(listenPort) +
                            " -> 127.0.0.1:" + std::to_string(backend.port()) + ">";
  const std::optional<std::string> page = httpGet(metricsPort);
  ASSERT_TRUE(page);
  EXPECT_EQ(sampleValue(*page, series("proxy_refused_total", label)), c.trusted ? 0 : 1) << *page;
  if (c.trusted) {
    EXPECT_EQ(count(daemon.err(), "\n"), 1u) << daemon.err();  // the start line alone
    return;
  }
  ASSERT_TRUE(daemon.waitForReports(" end=proxy_refused\n", 1)) << daemon.err();
  // The log writes the peer as the socket names it: IPv4-mapped on a listener on every address.
  const std::string peer = v6 ? "[" + c.source + "]" : (c.listenHost == "::" ? "[::ffff:" + c.source + "]" : c.source);
  EXPECT_NE(daemon.err().find(" client=" + peer + ":" + std::to_string(localPort(conn)) + " "), std::string::npos)
      << daemon.err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxySenders,
    testing::Values(SenderCase{"V4Address", "127.0.0.1", "127.0.0.1", {"127.0.0.1"}, true},
                    SenderCase{"V4OtherSource", "127.0.0.1", "127.0.0.2", {"127.0.0.1", "::1"}, false},
                    SenderCase{"V4PrefixHoldsTheSource", "127.0.0.1", "127.0.0.2", {"127.0.0.0/30"}, true},
                    SenderCase{"V6Address", "::1", "::1", {"::1/128"}, true},
                    SenderCase{"V6OutsideEveryEntry", "::1", "::1", {"127.0.0.0/8", "fd00::/8"}, false},
                    SenderCase{"EveryAddressV4EntryForV4Client", "::", "127.0.0.2", {"::1", "127.0.0.2"}, true},
                    SenderCase{"EveryAddressV6EntryNotForV4Client", "::", "127.0.0.1", {"::/0"}, false}),
    test::ByCaseName());

// The v2 TLVs of a TLS listener's client, as a backend that decodes them reads them back:
// "alpn=.. authority=.. client=.. verify=.. version=.. cn=.. cipher=..".
std::string describeTlvs(Conn& conn) {
  const std::optional<ProxyHeader> header = readProxyV2Header(conn);
  if (!header) return "<no header>";
  std::string out;
  for (const ProxyTlv& tlv : header->tlvs) {
    if (tlv.type == proxy_tlv::kAlpn) out += "alpn=" + tlv.value + " ";
    if (tlv.type == proxy_tlv::kAuthority) out += "authority=" + tlv.value + " ";
    if (tlv.type != proxy_tlv::kSsl || tlv.value.size() < 5) continue;
    out += "client=" + std::to_string(static_cast<uint8_t>(tlv.value[0])) + " verify=";
    out += tlv.value.substr(1, 4) == std::string(4, '\0') ? "0 " : "failed ";
    std::vector<ProxyTlv> sub;
    if (!parseProxyTlvs(std::string_view(tlv.value).substr(5), sub)) return "<bad SSL TLV>";
    for (const ProxyTlv& field : sub) {
      if (field.type == proxy_tlv::kSslVersion) out += "version=" + field.value + " ";
      if (field.type == proxy_tlv::kSslCn) out += "cn=" + field.value + " ";
      if (field.type == proxy_tlv::kSslCipher) out += "cipher=" + field.value + " ";
    }
  }
  return out;
}

struct TlvCase {
  const char* name;
  std::string clientAuth;
  bool sendCert;
  std::string tlvs;  // as describeTlvs gives them
};

class ProxyTlvs : public testing::TestWithParam<TlvCase> {};

TEST_P(ProxyTlvs, ReadBackByTheBackend) {
  const TempDir dir;
  const CertMaker maker(dir);
  const CertFiles root = maker.selfSigned("root", {.commonName = "Proxy Test Root", .ca = true});
  const CertFiles client =
      maker.issue("client", {.commonName = "client one", .extendedKeyUsages = {"clientAuth"}}, root);

  Server backend([](Conn& conn) { conn.sendAll(describeTlvs(conn)); });
  const int listenPort = freePort();
  Json listen = listenSide("127.0.0.1", listenPort, true);
  listen.update({{"client-auth", GetParam().clientAuth}, {"ca", {root.cert}}, {"custom", "nextProtos: h2, http/1.1"}});
  Daemon daemon(configJson({tunnelJson(listen, connectSide(backend.port(), false, "v2"))}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  std::vector<std::string> args{"s_client",
                                "-connect",
                                "127.0.0.1:" + std::to_string(listenPort),
                                "-servername",
                                "a.test",
                                "-alpn",
                                "h2",
                                "-tls1_3",
                                "-ciphersuites",
                                "TLS_CHACHA20_POLY1305_SHA256",
                                "-quiet"};
  if (GetParam().sendCert) args.insert(args.end(), {"-cert", client.cert, "-key", client.key});
  const RunResult result = runProgram({.args = args, .program = peerProgram("openssl"), .stdinText = ""});
  EXPECT_EQ(result.out, "alpn=h2 authority=a.test " + GetParam().tlvs + "version=TLSv1.3 " +
                            (GetParam().sendCert ? "cn=client one " : "") + "cipher=TLS_CHACHA20_POLY1305_SHA256 ")
      << result.err << daemon.err();
}

INSTANTIATE_TEST_SUITE_P(Table, ProxyTlvs,
                         testing::Values(TlvCase{"VerifiedCertificate", "required", true, "client=3 verify=0 "},
                                         TlvCase{"UncheckedCertificate", "request", true, "client=3 verify=failed "},
                                         TlvCase{"NoCertificate", "optional", false, "client=1 verify=failed "}),
                         test::ByCaseName());

}  // namespace
}  // namespace ferrygate::test
