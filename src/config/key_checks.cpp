#include "config/key_checks.h"

#include "base/text.h"
#include "config/access_rules.h"

namespace ferrygate {
namespace {

// Counts and durations in seconds: 0 (or absent) leaves the feature off, a negative value is a mistake.
MaybeError checkNotNegative(int64_t value, std::string_view key) {
  if (value >= 0) return {};
  return Error{"\"" + std::string(key) + "\" must not be negative"};
}

// The access rules of both sides: valid rules, and a side that verifies the certificate they judge. The
// listen side verifies only under "optional" or "required" (case ignored, as the policy word is read), and
// only when it listens in TLS; the connect side always, unless "server-verify" is "skip".
MaybeError checkAccessKeys(const Tunnel& tunnel) {
  const TCPListen& listen = tunnel.Listen;
  Result<std::vector<AccessRule>> allow = parseAccessRules(listen.Allow, "allow");
  if (!allow) return allow.error();
  const std::string policy = toLower(listen.ClientAuth);
  const bool verifies = (policy == "optional" || policy == "required") && listen.Certs && !listen.Certs->empty();
  if (!allow.value().empty() && !verifies)
    return Error{"\"allow\" needs a TLS listener with \"client-auth\": \"optional\" or \"required\""};

  const TCPConnect& connect = tunnel.Connect;
  Result<std::vector<AccessRule>> serverAllow = parseAccessRules(connect.ServerAllow, "server-allow");
  if (!serverAllow) return serverAllow.error();
  if (serverAllow.value().empty()) return {};
  if (!connect.ConnectTLS) return Error{"\"server-allow\" needs \"tls\": true"};
  if (connect.ServerVerify == "skip") return Error{"\"server-allow\" cannot be used with \"server-verify\": \"skip\""};
  return {};
}

}  // namespace

MaybeError checkOptionalKeys(const Config& records) {
  if (MaybeError e = checkNotNegative(records.ReloadInterval, "reload-interval")) return e;
  if (MaybeError e = checkNotNegative(records.DrainTimeout, "drain-timeout")) return e;
  if (!records.Tunnels) return {};
  for (const Tunnel& tunnel : *records.Tunnels) {
    const TCPListen& listen = tunnel.Listen;
    if (MaybeError e = checkNotNegative(listen.HandshakeTimeout, "handshake-timeout")) return e;
    if (MaybeError e = checkNotNegative(listen.IdleTimeout, "idle-timeout")) return e;
    if (MaybeError e = checkNotNegative(listen.MaxConnections, "max-connections")) return e;
    if (MaybeError e = checkAccessKeys(tunnel)) return e;
  }
  return {};
}

}  // namespace ferrygate
