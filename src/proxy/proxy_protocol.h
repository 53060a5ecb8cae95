// SPDX-License-Identifier: BSD-2-Clause
// proxy/proxy_protocol.h — the PROXY protocol on a tunnel's connections: the header a balancer sends
// before a client's bytes ("accept-proxy"), and the header sent to the backend before anything else
// ("proxy-protocol": "v1" or "v2"), after the client's TLS handshake so a v2 header can tell its results.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/address_prefixes.h"
#include "config/model.h"
#include "config/words.h"
#include "hooks/connection_hooks.h"
#include "net/net.h"
#include "proxy/certificate_fields.h"
#include "tls/tls_server.h"

namespace ferrygate {

// How long a client may take to send its header, in seconds: "handshake-timeout" when set, else 10.
int64_t proxyHeaderSeconds(const TCPListen& listen);

// Whether the tunnel sends a header to its backend; the backend is then dialled as TCP alone, and a TLS
// backend's handshake follows the header.
inline bool sendsProxyHeader(const TCPConnect& connect) {
  return proxyVersionOf(connect.ProxyProtocol).value_or(ProxyVersion::none) != ProxyVersion::none;
}

// The header for the backend: the client's origin as source, the listener's local address as destination;
// for v2 behind a TLS listener (`clientTls` set, after its handshake, and `serverTls` its settings) with
// ALPN, authority and SSL TLVs, and the `chosen` facts of a client certificate.
std::string backendProxyHeader(ProxyVersion version, const ServerTls* serverTls, const CertificateFields& chosen,
                               Tcp::socket& client, const ClientOrigin& origin, SSL* clientTls);

// The PROXY protocol as a feature of a tunnel's connections.
class ProxyProtocol final : public TunnelFeature {
 public:
  // A feature for the record when it accepts or sends a header (else none); an error for an unusable
  // "accept-proxy-from" or "proxy-tlvs".
  static Result<std::shared_ptr<const ProxyProtocol>> forTunnel(std::shared_ptr<const Tunnel> record,
                                                                std::shared_ptr<const ServerTls> serverTls);

  ProxyProtocol(std::shared_ptr<const Tunnel> record, std::shared_ptr<const ServerTls> serverTls,
                std::vector<AddressPrefix> senders, CertificateFields certificateFields);

  // Reads the client's header, exactly its bytes and none after it, within proxyHeaderSeconds: a header
  // that is missing, malformed, truncated, oversized or late, or a connection that ended first, closes the
  // client without a report; a peer outside "accept-proxy-from" is refused before anything is read.
  asio::awaitable<ClientStep> beforeClientRead(Tcp::socket& client, ClientOrigin& origin) const override;
  bool writesToBackendFirst() const override { return version_ != ProxyVersion::none; }
  // Sends the header; one over kProxyV2SendLimit is not sent, and the client is closed with a report.
  asio::awaitable<MaybeError> beforeBackendWrite(PlainConnection& backend, Tcp::socket& client, SSL* clientTls,
                                                 const ClientOrigin& origin) const override;

 private:
  bool mayAnnounce(const Tcp::socket& client) const;

  std::shared_ptr<const Tunnel> record_;
  std::shared_ptr<const ServerTls> serverTls_;
  std::vector<AddressPrefix> senders_;   // "accept-proxy-from"; empty: every sender
  CertificateFields certificateFields_;  // "proxy-tlvs"
  ProxyVersion version_;                 // "proxy-protocol"
};

}  // namespace ferrygate
