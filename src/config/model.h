// SPDX-License-Identifier: BSD-2-Clause
// config/model.h — the configuration records. The daemon form (Config and below) is what every
// configuration file and the hand-off file decode into, with the contents of certificate, key and CA files;
// the file form (file_form::) is the same without those contents, for the configuration display.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrygate {

// A list that may be absent: absent is written null, empty is written [].
template <typename T>
using List = std::optional<std::vector<T>>;

struct CertKeyPair {
  std::string CertFile;    // "cert"
  std::string KeyFile;     // "key"
  std::string CertPem;     // "cert_pem"
  std::string KeyPem;      // "key_pem"
  std::string Passphrase;  // "passphrase"
  // Optional keys beyond the basic entry, written only when set (listen side only).
  std::string Ocsp;      // "ocsp": the OCSP response file stapled for this certificate
  std::string OcspData;  // "ocsp_data": the response file in base64
};

struct CertItem {
  std::string CertFile;  // "cert"
  std::string CertPem;   // "cert_pem"
};

struct TCPListen {
  std::string Addr;           // "address"
  int64_t Port = 0;           // "port"
  List<CertKeyPair> Certs;    // "certs"
  std::string ClientAuth;     // "client-auth"
  std::string ClientVerify;   // "client-verify"
  List<std::string> CACerts;  // "ca"
  List<CertItem> CADatas;     // "ca_pem"
  std::string Custom;         // "custom"
  // Optional keys beyond the basic tunnel, written only when set.
  bool AcceptProxy = false;           // "accept-proxy"
  List<std::string> AcceptProxyFrom;  // "accept-proxy-from"
  std::string TicketKeys;             // "ticket-keys"
  std::string TicketKeysData;         // "ticket-keys_data"
  int64_t HandshakeTimeout = 0;       // "handshake-timeout"
  int64_t IdleTimeout = 0;            // "idle-timeout"
  int64_t MaxConnections = 0;         // "max-connections"
  List<std::string> Allow;            // "allow"
  List<std::string> Crl;              // "crl"
  List<CertItem> CrlDatas;            // "crl_pem": each CRL file as PEM text
  // Per-client rules, on the source a PROXY header announced or else the peer's address.
  List<std::string> SourceAllow;              // "source-allow"
  List<std::string> SourceDeny;               // "source-deny"
  int64_t MaxConnectionsPerClient = 0;        // "max-connections-per-client"
  int64_t ConnectionsPerSecondPerClient = 0;  // "connections-per-second-per-client"
  int64_t ConnectionBurstPerClient = 0;       // "connection-burst-per-client"
  int64_t ClientTableSize = 0;                // "client-table-size"
};

// One backend of a connect side's "backends" list, shaped like the side's own address.
struct BackendAddress {
  std::string Addr;  // "address"
  int64_t Port = 0;  // "port"
};

struct TCPConnect {
  std::string Addr;           // "address"
  int64_t Port = 0;           // "port"
  int64_t Timeout = 0;        // "timeout"
  bool ConnectTLS = false;    // "tls"
  std::string ServerName;     // "server-name"
  List<CertKeyPair> Certs;    // "certs"
  std::string ServerVerify;   // "server-verify"
  List<std::string> CACerts;  // "ca"
  List<CertItem> CADatas;     // "ca_pem"
  std::string Custom;         // "custom"
  // Optional keys beyond the basic tunnel, written only when set.
  std::string ProxyProtocol;      // "proxy-protocol"
  List<std::string> ServerAllow;  // "server-allow"
  List<std::string> Crl;          // "crl"
  List<CertItem> CrlDatas;        // "crl_pem": each CRL file as PEM text
  List<std::string> ProxyTlvs;    // "proxy-tlvs"
  // Several backends in place of "address" and "port", how a client is given one, and when one is skipped.
  List<BackendAddress> Backends;  // "backends"
  std::string Balance;            // "balance": "first" (absent), "round-robin" or "least-connections"
  int64_t FailAfter = 0;          // "fail-after": failed dials in a row that mark a backend down
  int64_t SkipSeconds = 0;        // "skip-seconds": how long a backend marked down is skipped
};

// One route of a tunnel: the clients it takes, by the server name and ALPN of their hello, and the backend
// it sends them to.
struct Route {
  std::string Name;         // "name"
  List<std::string> Sni;    // "sni": exact names and "*.<domain>" wildcards; absent: any name
  List<std::string> Alpn;   // "alpn": absent: any protocol, or none
  TCPConnect Connect;       // "connect"
  List<std::string> Allow;  // "allow": rules on the client certificate, beside the listener's own
};

// Whether the listener has source rules or per-client limits.
bool judgesClients(const TCPListen& listen);

struct Tunnel {
  TCPListen Listen;    // "listen"
  TCPConnect Connect;  // "connect"
  // Optional keys beyond the basic tunnel, written only when set.
  List<Route> Routes;  // "routes"

  // The tunnel label every message about the tunnel carries: "<listen:port -> connect:port>".
  std::string Name() const;
};

// Whether a tunnel with routes has a connect side of its own, which takes the clients no route takes.
inline bool hasOwnConnect(const Tunnel& tunnel) {
  return !tunnel.Connect.Addr.empty() || tunnel.Connect.Port != 0 || tunnel.Connect.Backends.has_value();
}

// The address a connect side names in labels and reports: its own, else its first backend's.
inline const std::string& shownHost(const TCPConnect& connect) {
  return connect.Backends && !connect.Backends->empty() ? connect.Backends->front().Addr : connect.Addr;
}
inline int64_t shownPort(const TCPConnect& connect) {
  return connect.Backends && !connect.Backends->empty() ? connect.Backends->front().Port : connect.Port;
}

// The label of route `index` of `tunnel` in the metrics and the log: its name, else its index as written;
// the tunnel's own connect side is "default" among them.
std::string routeLabel(const Tunnel& tunnel, size_t index);
inline constexpr std::string_view kDefaultRouteLabel = "default";

// Calls `visit` with the connect side of `tunnel` (either form), then with each route's.
template <typename T, typename Visit>
void forEachConnect(T& tunnel, Visit visit) {
  visit(tunnel.Connect);
  if (tunnel.Routes) {
    for (auto& route : *tunnel.Routes) visit(route.Connect);
  }
}

// Where the metrics endpoint listens.
struct MetricsListen {
  std::string Addr;  // "address"
  int64_t Port = 0;  // "port"
};

struct Config {
  std::string User;      // "user"
  std::string Group;     // "group"
  List<Tunnel> Tunnels;  // "tunnels"
  // Optional keys beyond the basic tunnels, written only when set.
  int64_t ReloadInterval = 0;  // "reload-interval"
  int64_t DrainTimeout = 0;    // "drain-timeout"
  MetricsListen Metrics;       // "metrics"
  std::string Log;             // "log"
  // The absolute path of the configuration file, carried by the hand-off only so that the daemon can read
  // the file again; a normal start always sets it from the file it read.
  std::string HandoffConfigPath;  // "handoff-config-path"
  // Not a key: the files this record was read from, the configuration file first and then its includes, so
  // that loading can tell who may read a pass phrase written in them.
  std::vector<std::string> SourceFiles;
};

namespace file_form {

struct CertKeyPair {
  std::string CertFile;
  std::string KeyFile;
  std::string Passphrase;
  std::string Ocsp;
};

struct TCPListen {
  std::string Addr;
  int64_t Port = 0;
  List<CertKeyPair> Certs;
  std::string ClientAuth;
  std::string ClientVerify;
  List<std::string> CACerts;
  std::string Custom;
  bool AcceptProxy = false;
  List<std::string> AcceptProxyFrom;
  std::string TicketKeys;
  int64_t HandshakeTimeout = 0;
  int64_t IdleTimeout = 0;
  int64_t MaxConnections = 0;
  List<std::string> Allow;
  List<std::string> Crl;
  List<std::string> SourceAllow;
  List<std::string> SourceDeny;
  int64_t MaxConnectionsPerClient = 0;
  int64_t ConnectionsPerSecondPerClient = 0;
  int64_t ConnectionBurstPerClient = 0;
  int64_t ClientTableSize = 0;
};

struct TCPConnect {
  std::string Addr;
  int64_t Port = 0;
  int64_t Timeout = 0;
  bool ConnectTLS = false;
  std::string ServerName;
  List<CertKeyPair> Certs;
  std::string ServerVerify;
  List<std::string> CACerts;
  std::string Custom;
  std::string ProxyProtocol;
  List<std::string> ServerAllow;
  List<std::string> Crl;
  List<std::string> ProxyTlvs;
  List<BackendAddress> Backends;
  std::string Balance;
  int64_t FailAfter = 0;
  int64_t SkipSeconds = 0;
};

struct Route {
  std::string Name;
  List<std::string> Sni;
  List<std::string> Alpn;
  TCPConnect Connect;
  List<std::string> Allow;
};

struct Tunnel {
  TCPListen Listen;
  TCPConnect Connect;
  List<Route> Routes;
};

struct Config {
  std::string User;
  std::string Group;
  List<Tunnel> Tunnels;
  int64_t ReloadInterval = 0;
  int64_t DrainTimeout = 0;
  MetricsListen Metrics;
  std::string Log;
};

}  // namespace file_form

// The one configuration of the process: filled by readConfig, completed by loadFiles and the hand-off
// preparation on the main thread, read only once the tunnels run.
inline Config config;
// The path of the configuration file actually read (as given, not made absolute).
inline std::string configPath;

}  // namespace ferrygate
