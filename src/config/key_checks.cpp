// SPDX-License-Identifier: BSD-2-Clause
#include "config/key_checks.h"

#include <set>

#include "base/text.h"
#include "config/access_rules.h"
#include "config/address_prefixes.h"
#include "config/proxy_fields.h"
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

// The PROXY header sent to the backend comes in two versions; no other value means anything. Only the binary
// one has room for the client certificate's fields, which only a TLS listener has, and the admitting rule
// only a listener with "allow" rules (a route's own, else the listener's).
MaybeError checkProxyKeys(const TCPListen& listen, const List<std::string>& allow, const TCPConnect& connect) {
  const std::optional<ProxyVersion> version = proxyVersionOf(connect.ProxyProtocol);
  if (!version) return Error{"\"proxy-protocol\" must be \"v1\" or \"v2\", not \"" + connect.ProxyProtocol + "\""};
  Result<ProxyFields> fields = parseProxyFields(connect.ProxyTlvs);
  if (!fields) return fields.error();
  if (!fields.value().any()) return {};
  if (*version != ProxyVersion::v2) return Error{"\"proxy-tlvs\" needs \"proxy-protocol\": \"v2\""};
  if (!listen.Certs || listen.Certs->empty()) return Error{"\"proxy-tlvs\" needs a TLS listener (\"certs\")"};
  if (fields.value().allowRule && (!allow || allow->empty()))
    return Error{"\"proxy-tlvs\" field \"allow-rule\" needs \"allow\" rules on the listen side"};
  return {};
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

// Rules on the client certificate ("allow", the listener's or a route's) judge a certificate the listener
// demands and verifies, under "required" (case ignored, as the policy word is read) on a TLS listener:
// "optional" lets in a client that sends none, and the rules would never see it.
MaybeError checkClientRules(const TCPListen& listen, const List<std::string>& rules) {
  Result<std::vector<AccessRule>> allow = parseAccessRules(rules, "allow");
  if (!allow) return allow.error();
  const ClientAuth policy = clientAuthOf(listen.ClientAuth);
  const bool tls = listen.Certs && !listen.Certs->empty();
  if (!allow.value().empty() && tls && policy == ClientAuth::optional)
    return Error{
        "\"allow\" cannot be used with \"client-auth\": \"optional\", which admits clients without a certificate"};
  if (!allow.value().empty() && !(tls && policy == ClientAuth::required))
    return Error{"\"allow\" needs a TLS listener with \"client-auth\": \"required\""};
  return {};
}

// The rules on the backend's certificate: its side always verifies, unless "server-verify" is "skip".
MaybeError checkServerRules(const TCPConnect& connect) {
  Result<std::vector<AccessRule>> serverAllow = parseAccessRules(connect.ServerAllow, "server-allow");
  if (!serverAllow) return serverAllow.error();
  if (serverAllow.value().empty()) return {};
  if (!connect.ConnectTLS) return Error{"\"server-allow\" needs \"tls\": true"};
  if (serverVerifyOf(connect.ServerVerify) == ServerVerify::skip)
    return Error{"\"server-allow\" cannot be used with \"server-verify\": \"skip\""};
  return {};
}

// The access rules of both sides: valid rules, and a side that verifies the certificate they judge.
MaybeError checkAccessKeys(const Tunnel& tunnel) {
  if (MaybeError problem = checkClientRules(tunnel.Listen, tunnel.Listen.Allow)) return problem;
  return checkServerRules(tunnel.Connect);
}

// A CRL is read only where a chain is verified: a listener that demands and checks client certificates, a
// connect side that checks the backend's.
MaybeError checkConnectCrl(const TCPConnect& connect) {
  if (!connect.Crl) return {};
  if (!connect.ConnectTLS) return Error{"\"crl\" on the connect side needs \"tls\": true"};
  if (serverVerifyOf(connect.ServerVerify) == ServerVerify::skip)
    return Error{"\"crl\" cannot be used with \"server-verify\": \"skip\""};
  return {};
}

MaybeError checkCrlKeys(const Tunnel& tunnel) {
  const TCPListen& listen = tunnel.Listen;
  const ClientAuth policy = clientAuthOf(listen.ClientAuth);
  if (listen.Crl &&
      !(listen.Certs && !listen.Certs->empty() && (policy == ClientAuth::optional || policy == ClientAuth::required)))
    return Error{"\"crl\" on the listen side needs a TLS listener with \"client-auth\": \"optional\" or \"required\""};
  return checkConnectCrl(tunnel.Connect);
}

// A response is stapled by a server: the connect side's certificates have nobody to staple it for.
MaybeError checkOcspKeys(const TCPConnect& connect) {
  if (!connect.Certs) return {};
  for (const CertKeyPair& entry : *connect.Certs)
    if (!entry.Ocsp.empty()) return Error{"\"ocsp\" is read only on the listen side's certificates"};
  return {};
}

// "backends": a list in place of the side's own address, each entry with a port, TCP only for now; the
// words of "balance" and the counts of the passive health check.
MaybeError checkBackendKeys(const TCPConnect& connect) {
  if (MaybeError negative = checkNotNegative(connect.FailAfter, "fail-after")) return negative;
  if (MaybeError negative = checkNotNegative(connect.SkipSeconds, "skip-seconds")) return negative;
  if (!balanceOf(connect.Balance))
    return Error{"\"balance\" must be \"first\", \"round-robin\" or \"least-connections\""};
  if (!connect.Backends) {
    if (!connect.Balance.empty() || connect.FailAfter != 0 || connect.SkipSeconds != 0)
      return Error{"\"balance\", \"fail-after\" and \"skip-seconds\" need \"backends\""};
    return {};
  }
  if (connect.Backends->empty()) return Error{"\"backends\" needs at least one backend"};
  if (!connect.Addr.empty() || connect.Port != 0)
    return Error{"\"backends\" cannot be used with the connect side's own \"address\" and \"port\""};
  for (const BackendAddress& backend : *connect.Backends) {
    if (backend.Addr.starts_with("unix:"))
      return Error{"\"backends\" takes TCP addresses only: \"" + backend.Addr + "\" is not supported"};
    if (backend.Port < 1 || backend.Port > 65535) return Error{"each of \"backends\" needs a \"port\" from 1 to 65535"};
  }
  return {};
}

// A server name pattern of "sni": a name, or "*." before a domain; no other wildcard, no NUL, at most 255
// bytes as a hello can carry.
MaybeError checkServerNamePattern(const std::string& pattern) {
  const std::string_view name =
      std::string_view(pattern).starts_with("*.") ? std::string_view(pattern).substr(2) : pattern;
  if (name.empty() || pattern.size() > 255 || name.find('*') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.front() == '.' || name.back() == '.')
    return Error{"\"sni\" holds an invalid server name \"" + pattern + "\""};
  return {};
}

// One route: its names and protocols, and its connect side as a tunnel's is checked. Behind a listener
// without certificates the route passes TLS through: its backend speaks TLS with the client itself, so
// the route neither adds TLS of its own nor judges a certificate it never sees.
MaybeError checkRoute(const Tunnel& tunnel, const Route& route) {
  if (route.Sni && route.Sni->empty()) return Error{"\"sni\" of a route must not be empty"};
  if (route.Sni) {
    for (const std::string& pattern : *route.Sni)
      if (MaybeError problem = checkServerNamePattern(pattern)) return problem;
  }
  if (route.Alpn && route.Alpn->empty()) return Error{"\"alpn\" of a route must not be empty"};
  if (route.Alpn) {
    for (const std::string& protocol : *route.Alpn)
      if (protocol.empty() || protocol.size() > 255)
        return Error{"\"alpn\" holds an invalid protocol name \"" + protocol + "\""};
  }
  if (route.Connect.Port == 0 && !route.Connect.Backends)
    return Error{"each route needs a \"connect\" side with a \"port\""};
  if (MaybeError problem = checkBackendKeys(route.Connect)) return problem;
  if (MaybeError problem = checkClientRules(tunnel.Listen, route.Allow)) return problem;
  if (MaybeError problem =
          checkProxyKeys(tunnel.Listen, route.Allow ? route.Allow : tunnel.Listen.Allow, route.Connect))
    return problem;
  if (MaybeError problem = checkServerRules(route.Connect)) return problem;
  if (MaybeError problem = checkOcspKeys(route.Connect)) return problem;
  return checkConnectCrl(route.Connect);
}

// "routes": at least one, each valid, names told apart; on a listener without certificates, no TLS on any
// connect side.
MaybeError checkRouteKeys(const Tunnel& tunnel) {
  if (!tunnel.Routes) return {};
  if (tunnel.Routes->empty()) return Error{"\"routes\" needs at least one route"};
  std::set<std::string> names;
  for (const Route& route : *tunnel.Routes) {
    if (MaybeError problem = checkRoute(tunnel, route)) return problem;
    if (route.Name.empty()) continue;
    if (route.Name == "default") return Error{"\"default\" names the tunnel's own connect side, not a route"};
    if (!names.insert(route.Name).second) return Error{"two routes are named \"" + route.Name + "\""};
  }
  const bool passThrough = !(tunnel.Listen.Certs && !tunnel.Listen.Certs->empty());
  bool tls = false;
  forEachConnect(tunnel, [&tls](const TCPConnect& connect) { tls = tls || connect.ConnectTLS; });
  if (passThrough && tls)
    return Error{"a listener without \"certs\" passes TLS through to its routes: no \"connect\" side may use \"tls\""};
  return {};
}

// The source rules: a list names at least one prefix (an empty "source-allow" would let nobody in).
MaybeError checkSourceRules(const TCPListen& listen) {
  for (const auto& [rules, key] :
       {std::pair{&listen.SourceAllow, "source-allow"}, {&listen.SourceDeny, "source-deny"}}) {
    if (*rules && (*rules)->empty())
      return Error{"\"" + std::string(key) + "\" is empty: name at least one address or prefix"};
    Result<std::vector<AddressPrefix>> prefixes = parseAddressPrefixes(*rules, key);
    if (!prefixes) return prefixes.error();
  }
  return {};
}

// The per-client limits: a burst belongs to a rate, and the table of sources exists only for a limit.
MaybeError checkClientLimits(const TCPListen& listen) {
  for (const auto& [value, key] : {std::pair{listen.MaxConnectionsPerClient, "max-connections-per-client"},
                                   {listen.ConnectionsPerSecondPerClient, "connections-per-second-per-client"},
                                   {listen.ConnectionBurstPerClient, "connection-burst-per-client"},
                                   {listen.ClientTableSize, "client-table-size"}}) {
    if (MaybeError negative = checkNotNegative(value, key)) return negative;
  }
  if (listen.ConnectionBurstPerClient > 0 && listen.ConnectionsPerSecondPerClient == 0)
    return Error{"\"connection-burst-per-client\" needs \"connections-per-second-per-client\""};
  if (listen.ClientTableSize > 0 && listen.MaxConnectionsPerClient == 0 && listen.ConnectionsPerSecondPerClient == 0)
    return Error{"\"client-table-size\" needs \"max-connections-per-client\" or \"connections-per-second-per-client\""};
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
                                 checkProxyKeys(listen, listen.Allow, tunnel.Connect),
                                 checkAccessKeys(tunnel),
                                 checkCrlKeys(tunnel),
                                 checkRouteKeys(tunnel),
                                 checkSourceRules(listen),
                                 checkClientLimits(listen),
                                 checkBackendKeys(tunnel.Connect),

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
