// SPDX-License-Identifier: BSD-2-Clause
#include "proxy/proxy_protocol.h"

#include <sys/socket.h>

#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/console.h"
#include "proxy/proxy_header.h"
#include "tls/tls_server.h"

namespace ferrygate {

namespace {

constexpr int64_t kDefaultHeaderSeconds = 10;

// Looks at what has come without taking it, and takes only the bytes the parser says are the header's: the
// bytes after it stay in the socket for the TLS handshake or the relay.
asio::awaitable<std::optional<ProxyHeader>> readHeader(Tcp::socket& socket) {
  std::vector<char> received(kProxyV2MaxSize);
  size_t kept = 0;
  for (;;) {
    auto [error] = co_await socket.async_wait(Tcp::socket::wait_read, kAsTuple);
    if (error) co_return std::nullopt;
    const ssize_t peeked =
        recv(socket.native_handle(), received.data() + kept, received.size() - kept, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (peeked <= 0) co_return std::nullopt;
    const auto seen = static_cast<size_t>(peeked);
    const ProxyParseResult parsed = parseProxyHeader(std::string_view(received.data(), kept + seen));
    if (parsed.status == ProxyParse::invalid) co_return std::nullopt;
    const size_t take = parsed.status == ProxyParse::complete ? parsed.header.size - kept : seen;
    // The peeked bytes are in the socket already, so this takes exactly `take` of them.
    if (recv(socket.native_handle(), received.data() + kept, take, MSG_DONTWAIT) != static_cast<ssize_t>(take))
      co_return std::nullopt;
    kept += take;
    if (parsed.status == ProxyParse::complete) co_return parsed.header;
  }
}

Tcp::endpoint endpointOf(const ProxyAddress& address) {
  if (!address.ipv6) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), address.bytes.data(), bytes.size());
    return {asio::ip::address_v4(bytes), address.port};
  }
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), address.bytes.data(), bytes.size());
  return {asio::ip::address_v6(bytes), address.port};
}

// IPv4 clients of a listener on every address show as IPv4-mapped IPv6 addresses: they go out as IPv4.
ProxyAddress proxyAddressOf(const Tcp::endpoint& endpoint) {
  ProxyAddress address;
  address.port = endpoint.port();
  asio::ip::address ip = endpoint.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  address.ipv6 = ip.is_v6();
  if (address.ipv6) {
    const auto bytes = ip.to_v6().to_bytes();
    std::memcpy(address.bytes.data(), bytes.data(), bytes.size());
  } else {
    const auto bytes = ip.to_v4().to_bytes();
    std::memcpy(address.bytes.data(), bytes.data(), bytes.size());
  }
  return address;
}

// Both addresses of one header share a family: an IPv4 one beside an IPv6 one becomes IPv4-mapped.
void alignFamilies(ProxyAddress& one, ProxyAddress& other) {
  if (one.ipv6 == other.ipv6) return;
  ProxyAddress& v4 = one.ipv6 ? other : one;
  std::memmove(v4.bytes.data() + 12, v4.bytes.data(), 4);
  std::memset(v4.bytes.data(), 0, 10);
  v4.bytes[10] = v4.bytes[11] = 0xff;
  v4.ipv6 = true;
}

std::string subjectCommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  unsigned char* text = nullptr;
  const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (length < 0) return {};
  std::string name(reinterpret_cast<char*>(text), static_cast<size_t>(length));
  OPENSSL_free(text);
  return name;
}

ProxyTlsFacts tlsFacts(SSL* ssl, bool certsChecked, const CertificateFields& chosen) {
  ProxyTlsFacts facts;
  const unsigned char* alpn = nullptr;
  unsigned alpnLength = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
  if (alpn != nullptr) facts.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) facts.authority = name;
  facts.version = SSL_get_version(ssl);
  facts.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
  if (X509* cert = SSL_get0_peer_certificate(ssl)) {
    facts.certPresented = true;
    facts.certResumed = SSL_session_reused(ssl) == 1;
    // A certificate got through the handshake only if it passed the tunnel's checks, when there are any.
    facts.certVerified = certsChecked;
    facts.commonName = subjectCommonName(cert);
    // A backend could take the names of an unchecked certificate for proven ones.
    if (certsChecked) chosen.addTo(facts, cert);
  }
  return facts;
}

}  // namespace

int64_t proxyHeaderSeconds(const TCPListen& listen) {
  return listen.HandshakeTimeout > 0 ? listen.HandshakeTimeout : kDefaultHeaderSeconds;
}

Result<std::shared_ptr<const ProxyProtocol>> ProxyProtocol::forTunnel(std::shared_ptr<const Tunnel> record,
                                                                      std::shared_ptr<const ServerTls> serverTls) {
  if (!record->Listen.AcceptProxy && !sendsProxyHeader(record->Connect)) return std::shared_ptr<const ProxyProtocol>();
  // The configuration check passed the prefixes already; a hand-off file written by hand may not have.
  Result<std::vector<AddressPrefix>> senders =
      parseAddressPrefixes(record->Listen.AcceptProxyFrom, "accept-proxy-from");
  if (!senders) return senders.error();
  Result<CertificateFields> certificateFields = CertificateFields::forTunnel(*record);
  if (!certificateFields) return certificateFields.error();
  return std::make_shared<const ProxyProtocol>(std::move(record), std::move(serverTls), std::move(senders.value()),
                                               std::move(certificateFields.value()));
}

ProxyProtocol::ProxyProtocol(std::shared_ptr<const Tunnel> record, std::shared_ptr<const ServerTls> serverTls,
                             std::vector<AddressPrefix> senders, CertificateFields certificateFields)
    : record_(std::move(record)),
      serverTls_(std::move(serverTls)),
      senders_(std::move(senders)),
      certificateFields_(std::move(certificateFields)),
      version_(proxyVersionOf(record_->Connect.ProxyProtocol).value_or(ProxyVersion::none)) {}

// Every peer may send a header without "accept-proxy-from". A peer whose address is no longer known (it
// has gone) may not.
bool ProxyProtocol::mayAnnounce(const Tcp::socket& client) const {
  if (senders_.empty()) return true;
  const std::optional<Tcp::endpoint> peer = peerOf(client);
  if (!peer) return false;
  const asio::ip::address ip = peer->address();
  if (ip.is_v4()) return prefixesContain(senders_, ip.to_v4().to_bytes());
  return prefixesContain(senders_, ip.to_v6().to_bytes());
}

asio::awaitable<TunnelFeature::ClientStep> ProxyProtocol::beforeClientRead(Tcp::socket& client,
                                                                           ClientOrigin& origin) const {
  if (!record_->Listen.AcceptProxy) co_return ClientStep::go;
  if (!mayAnnounce(client)) co_return ClientStep::refused;
  const Deadline deadline = Deadline::afterSeconds(proxyHeaderSeconds(record_->Listen));
  const std::optional<std::optional<ProxyHeader>> header = co_await beforeDeadline(readHeader(client), deadline);
  if (!header || !*header) co_return ClientStep::close;
  if ((*header)->addressed) origin.announced = endpointOf((*header)->source);
  co_return ClientStep::go;
}

asio::awaitable<MaybeError> ProxyProtocol::beforeBackendWrite(PlainConnection& backend, Tcp::socket& client,
                                                              SSL* clientTls, const ClientOrigin& origin) const {
  const std::string header =
      backendProxyHeader(version_, serverTls_.get(), certificateFields_, client, origin, clientTls);
  // A receiver that reads a header into a bounded buffer would close the connection; so does this, with a
  // report saying why, rather than leave out a field the backend may be counting on.
  if (header.size() > kProxyV2SendLimit) {
    const Error tooLarge{"PROXY header of " + std::to_string(header.size()) + " bytes, over the limit of " +
                         std::to_string(kProxyV2SendLimit)};
    warnIf(tooLarge, "Failed to send PROXY header to backend server: %s.", {record_->Name()});
    co_return tooLarge;
  }
  const asio::error_code sent = co_await backend.writeAll(asio::buffer(header));
  if (sent) co_return Error{sent.message()};
  co_return std::nullopt;
}

std::string backendProxyHeader(ProxyVersion version, const ServerTls* serverTls, const CertificateFields& chosen,
                               Tcp::socket& client, const ClientOrigin& origin, SSL* clientTls) {
  asio::error_code ignored;
  ProxyAddress source = proxyAddressOf(origin.address(client));
  ProxyAddress destination = proxyAddressOf(client.local_endpoint(ignored));
  alignFamilies(source, destination);
  if (version == ProxyVersion::v1) return writeProxyV1(source, destination);
  if (clientTls == nullptr || serverTls == nullptr) return writeProxyV2(source, destination);
  return writeProxyV2(source, destination,
                      proxyTlsTlvs(tlsFacts(clientTls, checksClientCertificates(*serverTls), chosen)));
}

}  // namespace ferrygate
