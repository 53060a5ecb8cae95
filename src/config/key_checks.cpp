// SPDX-License-Identifier: BSD-2-Clause
#include "config/key_checks.h"

#include "base/text.h"
#include "config/access_rules.h"
#include "config/address_prefixes.h"
#include "config/words.h"

namespace ferrygate {
namespace {

// Counts and durations in seconds: 0 (or absent) leaves the feature off, a negative value is a mistake.
MaybeError checkNotNegative(int64_t value, std::string_view key) {
  if (value >= 0) return {};
  return Error{"\"" + std::string(key) + "\" must not be negative"};
}

// Ticket keys seal TLS sessions: a listener without certificates has none.
MaybeError checkTicketKeys(const TCPListen& listen) {
  if (listen.TicketKeys.empty() || (listen.Certs && !listen.Certs->empty())) return {};
  return Error{"\"ticket-keys\" needs a TLS listener (\"certs\")"};
}

// Trusted senders of the PROXY header mean something only on a listener that reads the header.
MaybeError checkProxySenders(const TCPListen& listen) {
  Result<std::vector<AddressPrefix>> senders = parseAddressPrefixes(listen.AcceptProxyFrom, "accept-proxy-from");
  if (!senders) return senders.error();
  if (listen.AcceptProxyFrom && !listen.AcceptProxy) return Error{"\"accept-proxy-from\" needs \"accept-proxy\": true"};
  return {};
}

// The PROXY header sent to the backend comes in two versions; no other value means anything.
MaybeError checkProxyKeys(const TCPConnect& connect) {
  if (proxyVersionOf(connect.ProxyProtocol)) return {};
  return Error{"\"proxy-protocol\" must be \"v1\" or \"v2\", not \"" + connect.ProxyProtocol + "\""};
}

// An endpoint to scrape needs a port of its own: port 0 would listen wherever the system chose.
MaybeError checkMetricsKeys(const MetricsListen& metrics) {
  if (metrics.Addr.empty() && metrics.Port == 0) return {};
  if (metrics.Port >= 1 && metrics.Port <= 65535) return {};
  return Error{"\"metrics\" needs a \"port\" from 1 to 65535"};
}

// The connection log takes one of two words; absent, nothing is logged.
MaybeError checkLogKey(const std::string& log) {
  if (logModeOf(log)) return {};
  return Error{"\"log\" must be \"errors\" or \"connections\""};
}

// The access rules of both sides: valid rules, and a side that verifies the certificate they judge. The
// listen side must demand and verify one, under "required" (case ignored, as the policy word is read) on a
// TLS listener: "optional" lets in a client that sends none, and the rules would never see it. The connect
// side always verifies, unless "server-verify" is "skip".
MaybeError checkAccessKeys(const Tunnel& tunnel) {
  const TCPListen& listen = tunnel.Listen;
  Result<std::vector<AccessRule>> allow = parseAccessRules(listen.Allow, "allow");
  if (!allow) return allow.error();
  const ClientAuth policy = clientAuthOf(listen.ClientAuth);
  const bool tls = listen.Certs && !listen.Certs->empty();
  if (!allow.value().empty() && tls && policy == ClientAuth::optional)
    return Error{
        "\"allow\" cannot be used with \"client-auth\": \"optional\", which admits clients without a certificate"};
  if (!allow.value().empty() && !(tls && policy == ClientAuth::required))
    return Error{"\"allow\" needs a TLS listener with \"client-auth\": \"required\""};

  const TCPConnect& connect = tunnel.Connect;
  Result<std::vector<AccessRule>> serverAllow = parseAccessRules(connect.ServerAllow, "server-allow");
  if (!serverAllow) return serverAllow.error();
  if (serverAllow.value().empty()) return {};
  if (!connect.ConnectTLS) return Error{"\"server-allow\" needs \"tls\": true"};
  if (serverVerifyOf(connect.ServerVerify) == ServerVerify::skip)
    return Error{"\"server-allow\" cannot be used with \"server-verify\": \"skip\""};
  return {};
}

// A CRL is read only where a chain is verified: a listener that demands and checks client certificates, a
// connect side that checks the backend's.
MaybeError checkCrlKeys(const Tunnel& tunnel) {
  const TCPListen& listen = tunnel.Listen;
  const ClientAuth policy = clientAuthOf(listen.ClientAuth);
  if (listen.Crl &&
      !(listen.Certs && !listen.Certs->empty() && (policy == ClientAuth::optional || policy == ClientAuth::required)))
    return Error{"\"crl\" on the listen side needs a TLS listener with \"client-auth\": \"optional\" or \"required\""};
  const TCPConnect& connect = tunnel.Connect;
  if (!connect.Crl) return {};
  if (!connect.ConnectTLS) return Error{"\"crl\" on the connect side needs \"tls\": true"};
  if (serverVerifyOf(connect.ServerVerify) == ServerVerify::skip)
    return Error{"\"crl\" cannot be used with \"server-verify\": \"skip\""};
  return {};
}

// A response is stapled by a server: the connect side's certificates have nobody to staple it for.
MaybeError checkOcspKeys(const TCPConnect& connect) {
  if (!connect.Certs) return {};
  for (const CertKeyPair& entry : *connect.Certs)
    if (!entry.Ocsp.empty()) return Error{"\"ocsp\" is read only on the listen side's certificates"};
  return {};
}

}  // namespace

void forEachKeyProblem(const Config& records, const KeyProblemVisitor& visit) {
  const auto note = [&visit](long tunnel, MaybeError problem) {
    if (problem) visit(tunnel, *problem);
    return problem.has_value();
  };
  note(-1, checkNotNegative(records.ReloadInterval, "reload-interval"));
  note(-1, checkNotNegative(records.DrainTimeout, "drain-timeout"));
  note(-1, checkMetricsKeys(records.Metrics));
  note(-1, checkLogKey(records.Log));
  if (!records.Tunnels) return;
  for (size_t i = 0; i < records.Tunnels->size(); ++i) {
    const Tunnel& tunnel = (*records.Tunnels)[i];
    const TCPListen& listen = tunnel.Listen;
    const long t = static_cast<long>(i);
    // One problem per tunnel, the first in the order above.
    const MaybeError checks[] = {checkNotNegative(listen.HandshakeTimeout, "handshake-timeout"),
                                 checkNotNegative(listen.IdleTimeout, "idle-timeout"),
                                 checkNotNegative(listen.MaxConnections, "max-connections"),
                                 checkTicketKeys(listen),
                                 checkProxySenders(listen),
                                 checkProxyKeys(tunnel.Connect),
                                 checkAccessKeys(tunnel),
                                 checkCrlKeys(tunnel),
                                 checkOcspKeys(tunnel.Connect)};
    for (const MaybeError& problem : checks) {
      if (note(t, problem)) break;
    }
  }
}

MaybeError checkOptionalKeys(const Config& records) {
  MaybeError first;
  forEachKeyProblem(records, [&first](long, const Error& problem) {
    if (!first) first = problem;
  });
  return first;
}

}  // namespace ferrygate
