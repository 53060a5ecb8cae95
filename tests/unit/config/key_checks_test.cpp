// SPDX-License-Identifier: BSD-2-Clause
#include "config/key_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace ferrygate {
namespace {

// Runs checkOptionalKeys over a table of small configurations and compares the outcome with an
// exact error text, or with no error at all. A row starts from a fresh config with one default
// tunnel, lets its `set` function change the keys under test, and then goes through the single
// test body. The helper functions bring the tunnel into a state where the neighbouring keys are
// acceptable, so that a row fails for the reason it names. Because the whole text is compared,
// rewording a message in the checks means editing the rows here too.
struct KeyCase {
  const char* name;
  // Changes the config from oneTunnel() in place. It may also remove the tunnel list, as
  // NoTunnelList does, so code that runs after it must not assume that a tunnel exists.
  std::function<void(Config&)> set;
  const char* error;  // nullptr: accepted
};

// The tunnel list is optional, so it has to be created before the helpers and rows can call
// front() on it. The one element keeps its defaults, and NoOptionalKeys expects exactly this
// config to be accepted.
Config oneTunnel() {
  Config c;
  c.Tunnels = std::vector<Tunnel>(1);
  return c;
}

// A TLS listener under `policy` with `rules` as "allow".
void listenAllowing(Config& c, const std::string& policy, std::vector<std::string> rules) {
  TCPListen& listen = c.Tunnels->front().Listen;
  // The entry is left default-constructed. Rows such as AllowEveryType are accepted with it, so
  // these checks want a certificate entry to be present, not a certificate that could be loaded.
  listen.Certs = std::vector<CertKeyPair>(1);
  listen.ClientAuth = policy;
  // An empty list is passed on as it is. EmptyAllowIsNoRules and ProxyTlvsRuleWithoutRules use
  // that to describe a listener without rules.
  listen.Allow = std::move(rules);
}

// A TLS connect side verifying as `verify` with `rules` as "server-allow".
void connectAllowing(Config& c, const std::string& verify, std::vector<std::string> rules) {
  TCPConnect& connect = c.Tunnels->front().Connect;
  connect.ConnectTLS = true;
  // Rows pass "", "cert" and "skip" here. Of these three, only "skip" is expected to conflict with
  // the rules.
  connect.ServerVerify = verify;
  connect.ServerAllow = std::move(rules);
}

// A listener that reads PROXY headers from `senders` ("accept-proxy-from").
void proxySenders(Config& c, std::vector<std::string> senders) {
  TCPListen& listen = c.Tunnels->front().Listen;
  // The sender list is refused unless this is true, so the helper sets both. A row that wants the
  // refusal clears it again after the call.
  listen.AcceptProxy = true;
  // The list is set even when `senders` is empty. That is an error of its own, unlike a list that
  // is not given, which passes in NoOptionalKeys.
  listen.AcceptProxyFrom = std::move(senders);
}

// A TLS listener with `allow` rules sending a `version` header with `fields` ("proxy-tlvs").
void proxyFields(Config& c, const std::string& version, std::vector<std::string> fields,
                 std::vector<std::string> allow = {"cn:web"}) {
  // The policy "required" keeps the rules themselves acceptable, so that an error can be put down
  // to the PROXY keys. The default rule "cn:web" is there for the field "allow-rule", which needs
  // at least one rule; a row passes {} for `allow` to take it away.
  listenAllowing(c, "required", std::move(allow));
  TCPConnect& connect = c.Tunnels->front().Connect;
  connect.ProxyProtocol = version;
  connect.ProxyTlvs = std::move(fields);
}

// Holds no state, since the test builds its own Config. The class ties the test body to the table
// and fixes the parameter type.
class OptionalKeyChecks : public testing::TestWithParam<KeyCase> {};

TEST_P(OptionalKeyChecks, Case) {
  Config c = oneTunnel();
  // Works on a local Config, so no row sees the changes of another and the rows can run alone or
  // in any order.
  GetParam().set(c);
  const MaybeError e = checkOptionalKeys(c);
  if (GetParam().error == nullptr) {
    // The streamed text is evaluated only when the expectation fails, that is, when there is an
    // error to read. On success `e` is empty and is not dereferenced.
    EXPECT_FALSE(e) << e->text;
  } else {
    // Has to be an ASSERT: with an EXPECT the test would go on and read the text of an empty `e`.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, GetParam().error);
  }
}

// Many rows stand next to a counterpart just across a limit: metrics port 65535 passes and 65536
// does not, "v2" passes and "V2" does not. When a limit moves, both sides need a new value. Row
// names must stay distinct, because GoogleTest refuses two parameters with the same test name.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionalKeyChecks,
    testing::Values(
        KeyCase{"NoOptionalKeys", [](Config&) {}, nullptr},
        KeyCase{"NoTunnelList", [](Config& c) { c.Tunnels.reset(); }, nullptr},
        KeyCase{"Durations", [](Config& c) { c.ReloadInterval = c.DrainTimeout = 5; }, nullptr},
        KeyCase{"NegativeReload", [](Config& c) { c.ReloadInterval = -1; }, "\"reload-interval\" must not be negative"},
        KeyCase{"NegativeDrain", [](Config& c) { c.DrainTimeout = -3; }, "\"drain-timeout\" must not be negative"},
        KeyCase{"Metrics",
                [](Config& c) {
                  // Address first, then port. The next rows give one without the other: a port
                  // alone passes, while an address alone leaves the port at its default and is
                  // refused.
                  c.Metrics = {"127.0.0.1", 9100};
                },
                nullptr},
        KeyCase{"MetricsWithoutAddress", [](Config& c) { c.Metrics.Port = 65535; }, nullptr},
        KeyCase{"MetricsWithoutPort", [](Config& c) { c.Metrics.Addr = "::1"; },
                "\"metrics\" needs a \"port\" from 1 to 65535"},
        KeyCase{"MetricsPortTooLarge", [](Config& c) { c.Metrics.Port = 65536; },
                "\"metrics\" needs a \"port\" from 1 to 65535"},
        KeyCase{"LogErrors", [](Config& c) { c.Log = "errors"; }, nullptr},
        KeyCase{"LogConnections", [](Config& c) { c.Log = "connections"; }, nullptr},
        KeyCase{"LogOtherWord", [](Config& c) { c.Log = "Errors"; }, "\"log\" must be \"errors\" or \"connections\""},
        KeyCase{"NegativeCap", [](Config& c) { c.Tunnels->front().Listen.MaxConnections = -1; },
                "\"max-connections\" must not be negative"},
        KeyCase{"TicketKeysOnTlsListener",
                [](Config& c) {
                  c.Tunnels->front().Listen.TicketKeys = "keys";
                  // This is what makes the row pass. The next row sets the same "ticket-keys"
                  // value without certificates and is refused.
                  c.Tunnels->front().Listen.Certs = std::vector<CertKeyPair>(1);
                },
                nullptr},
        KeyCase{"TicketKeysOnPlainListener", [](Config& c) { c.Tunnels->front().Listen.TicketKeys = "keys"; },
                "\"ticket-keys\" needs a TLS listener (\"certs\")"},
        KeyCase{"CrlOnVerifyingListener",
                [](Config& c) {
                  TCPListen& listen = c.Tunnels->front().Listen;
                  listen.Certs = std::vector<CertKeyPair>(1);
                  listen.ClientAuth = "required";
                  listen.Crl = std::vector<std::string>{"ca.crl"};
                },
                nullptr},
        KeyCase{"CrlOnListenerThatChecksNoChain",
                [](Config& c) {
                  TCPListen& listen = c.Tunnels->front().Listen;
                  listen.Certs = std::vector<CertKeyPair>(1);
                  // The one difference from the accepted row above. As the row's name says, no
                  // chain is checked under this policy, so a revocation list would have nothing to
                  // act on.
                  listen.ClientAuth = "any";
                  listen.Crl = std::vector<std::string>{"ca.crl"};
                },
                "\"crl\" on the listen side needs a TLS listener with \"client-auth\": \"optional\" or \"required\""},
        KeyCase{"CrlOnPlainBackend",
                [](Config& c) { c.Tunnels->front().Connect.Crl = std::vector<std::string>{"ca.crl"}; },
                "\"crl\" on the connect side needs \"tls\": true"},
        KeyCase{"CrlOnUncheckedBackend",
                [](Config& c) {
                  TCPConnect& connect = c.Tunnels->front().Connect;
                  // With TLS on, the error of the plain backend above cannot be the one reported,
                  // and the refusal has to come from "skip".
                  connect.ConnectTLS = true;
                  connect.ServerVerify = "skip";
                  connect.Crl = std::vector<std::string>{"ca.crl"};
                },
                "\"crl\" cannot be used with \"server-verify\": \"skip\""},
        KeyCase{"OcspOnListenCertificate",
                [](Config& c) {
                  c.Tunnels->front().Listen.Certs = std::vector<CertKeyPair>(1);
                  // The field belongs to a certificate entry, so the list is created first. Both
                  // sides of a tunnel use the same entry type, which is why the next row can set
                  // it on the connect side and be refused.
                  c.Tunnels->front().Listen.Certs->front().Ocsp = "a.ocsp";
                },
                nullptr},
        KeyCase{"OcspOnClientCertificate",
                [](Config& c) {
                  TCPConnect& connect = c.Tunnels->front().Connect;
                  connect.ConnectTLS = true;
                  connect.Certs = std::vector<CertKeyPair>(1);
                  connect.Certs->front().Ocsp = "a.ocsp";
                },
                "\"ocsp\" is read only on the listen side's certificates"},
        KeyCase{"ProxyV1", [](Config& c) { c.Tunnels->front().Connect.ProxyProtocol = "v1"; }, nullptr},
        KeyCase{"ProxyV2", [](Config& c) { c.Tunnels->front().Connect.ProxyProtocol = "v2"; }, nullptr},
        KeyCase{"ProxyUpperCase", [](Config& c) { c.Tunnels->front().Connect.ProxyProtocol = "V2"; },
                "\"proxy-protocol\" must be \"v1\" or \"v2\", not \"V2\""},
        KeyCase{"ProxyOtherVersion", [](Config& c) { c.Tunnels->front().Connect.ProxyProtocol = "v3"; },
                "\"proxy-protocol\" must be \"v1\" or \"v2\", not \"v3\""},
        KeyCase{"ProxyTlvsEveryField",
                [](Config& c) {
                  // Names the five fields that the unknown-field message lists. "allow-rule" is
                  // accepted because proxyFields adds an "allow" rule by default.
                  proxyFields(c, "v2", {"uri-san", "dns-san", "sha256", "cert", "allow-rule"});
                },
                nullptr},
        KeyCase{"ProxyTlvsTwice",
                [](Config& c) {
                  // A repeated field is expected to pass, not to be reported as a duplicate.
                  proxyFields(c, "v2", {"cert", "cert"});
                },
                nullptr},
        KeyCase{"ProxyTlvsEmptyWithV1", [](Config& c) { proxyFields(c, "v1", {}); }, nullptr},
        KeyCase{"ProxyTlvsUnknownField",
                [](Config& c) {
                  // The first field is valid, so the check must go on to the second and quote that
                  // one. It differs from the first only in case, which shows that field names are
                  // case-sensitive.
                  proxyFields(c, "v2", {"sha256", "SHA256"});
                },
                "\"proxy-tlvs\" field \"SHA256\" is unknown (uri-san, dns-san, sha256, cert or allow-rule expected)"},
        KeyCase{"ProxyTlvsWithV1", [](Config& c) { proxyFields(c, "v1", {"cert"}); },
                "\"proxy-tlvs\" needs \"proxy-protocol\": \"v2\""},
        KeyCase{"ProxyTlvsWithoutHeader", [](Config& c) { proxyFields(c, "", {"cert"}); },
                "\"proxy-tlvs\" needs \"proxy-protocol\": \"v2\""},
        KeyCase{"ProxyTlvsOnPlainListener",
                [](Config& c) {
                  // Set by hand, because proxyFields would add certificates and turn this into a
                  // TLS listener.
                  TCPConnect& connect = c.Tunnels->front().Connect;
                  connect.ProxyProtocol = "v2";
                  connect.ProxyTlvs = std::vector<std::string>{"dns-san"};
                },
                "\"proxy-tlvs\" needs a TLS listener (\"certs\")"},
        KeyCase{"ProxyTlvsRuleWithoutRules", [](Config& c) { proxyFields(c, "v2", {"allow-rule"}, {}); },
                "\"proxy-tlvs\" field \"allow-rule\" needs \"allow\" rules on the listen side"},
        KeyCase{"ProxySendersEveryForm",
                [](Config& c) {
                  // Bare addresses and prefixes may be mixed in one list, and a length of 0 is
                  // allowed. In the last entry the length counts all 128 bits: 96 for the ::ffff:
                  // part and 24 for 192.0.2, which leaves 8 bits that must be zero.
                  proxySenders(c, {"127.0.0.1", "10.0.0.0/8", "0.0.0.0/0", "::1", "2001:db8::/32", "::/0",
                                   "::ffff:192.0.2.0/120"});
                },
                nullptr},
        KeyCase{"ProxySendersWithoutAcceptProxy",
                [](Config& c) {
                  proxySenders(c, {"10.0.0.0/8"});
                  // Has to come after proxySenders, which sets it to true.
                  c.Tunnels->front().Listen.AcceptProxy = false;
                },
                "\"accept-proxy-from\" needs \"accept-proxy\": true"},
        KeyCase{"ProxySendersEmpty", [](Config& c) { proxySenders(c, {}); },
                "\"accept-proxy-from\" is empty: name the balancers that may send a PROXY header"},
        KeyCase{"ProxySenderName",
                [](Config& c) {
                  // A valid entry comes first, so the message must quote the entry that is wrong
                  // and not simply the first one.
                  proxySenders(c, {"::1", "lb.example"});
                },
                "\"accept-proxy-from\" entry \"lb.example\" is not an IPv4 or IPv6 address or prefix"},
        KeyCase{"ProxySenderWithZone", [](Config& c) { proxySenders(c, {"fe80::1%eth0"}); },
                "\"accept-proxy-from\" entry \"fe80::1%eth0\" is not an IPv4 or IPv6 address or prefix"},
        KeyCase{"ProxySenderShortV4", [](Config& c) { proxySenders(c, {"10.1/16"}); },
                "\"accept-proxy-from\" entry \"10.1/16\" is not an IPv4 or IPv6 address or prefix"},
        KeyCase{"ProxySenderV4LengthTooLong", [](Config& c) { proxySenders(c, {"10.0.0.0/33"}); },
                "\"accept-proxy-from\" entry \"10.0.0.0/33\" has a prefix length that is not a number from 0 to 32"},
        KeyCase{"ProxySenderV6LengthSigned", [](Config& c) { proxySenders(c, {"2001:db8::/+32"}); },
                "\"accept-proxy-from\" entry \"2001:db8::/+32\" has a prefix length that is not a number from 0 to "
                "128"},
        KeyCase{"ProxySenderLengthMissing", [](Config& c) { proxySenders(c, {"10.0.0.0/"}); },
                "\"accept-proxy-from\" entry \"10.0.0.0/\" has a prefix length that is not a number from 0 to 32"},
        KeyCase{"ProxySenderHostBits", [](Config& c) { proxySenders(c, {"10.0.0.1/8"}); },
                "\"accept-proxy-from\" entry \"10.0.0.1/8\" has address bits set beyond its prefix length"},
        KeyCase{"ProxySenderV6HostBits", [](Config& c) { proxySenders(c, {"2001:db8::1/64"}); },
                "\"accept-proxy-from\" entry \"2001:db8::1/64\" has address bits set beyond its prefix length"},
        KeyCase{"SourceRulesEveryForm",
                [](Config& c) {
                  TCPListen& listen = c.Tunnels->front().Listen;
                  listen.SourceAllow = std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32", "::ffff:192.0.2.0/120"};
                  listen.SourceDeny = std::vector<std::string>{"10.0.0.7", "::1"};
                },
                nullptr},
        KeyCase{"SourceAllowEmpty", [](Config& c) { c.Tunnels->front().Listen.SourceAllow.emplace(); },
                "\"source-allow\" is empty: name at least one address or prefix"},
        KeyCase{"SourceDenyEmpty", [](Config& c) { c.Tunnels->front().Listen.SourceDeny.emplace(); },
                "\"source-deny\" is empty: name at least one address or prefix"},
        KeyCase{"SourceDenyName",
                [](Config& c) { c.Tunnels->front().Listen.SourceDeny = std::vector<std::string>{"host.example"}; },
                "\"source-deny\" entry \"host.example\" is not an IPv4 or IPv6 address or prefix"},
        KeyCase{"SourceAllowHostBits",
                [](Config& c) { c.Tunnels->front().Listen.SourceAllow = std::vector<std::string>{"192.0.2.1/24"}; },
                "\"source-allow\" entry \"192.0.2.1/24\" has address bits set beyond its prefix length"},
        KeyCase{"ClientLimitsEveryKey",
                [](Config& c) {
                  TCPListen& listen = c.Tunnels->front().Listen;
                  listen.MaxConnectionsPerClient = 10;
                  // The rate carries the burst below, which is refused without it. The table size
                  // needs either this rate or the connection limit, so with both set the row meets
                  // each condition.
                  listen.ConnectionsPerSecondPerClient = 5;
                  listen.ConnectionBurstPerClient = 20;
                  listen.ClientTableSize = 1000;
                },
                nullptr},
        KeyCase{"NegativeClientLimit", [](Config& c) { c.Tunnels->front().Listen.MaxConnectionsPerClient = -1; },
                "\"max-connections-per-client\" must not be negative"},
        KeyCase{"NegativeClientRate", [](Config& c) { c.Tunnels->front().Listen.ConnectionsPerSecondPerClient = -2; },
                "\"connections-per-second-per-client\" must not be negative"},
        KeyCase{"BurstWithoutRate",
                [](Config& c) {
                  // Set on purpose: a connection limit does not count as the rate that the burst
                  // needs.
                  c.Tunnels->front().Listen.MaxConnectionsPerClient = 1;
                  c.Tunnels->front().Listen.ConnectionBurstPerClient = 3;
                },
                "\"connection-burst-per-client\" needs \"connections-per-second-per-client\""},
        KeyCase{"TableSizeWithoutLimits",
                [](Config& c) {
                  // Source rules are no per-client limit, so the table size is still refused when
                  // only they are present.
                  c.Tunnels->front().Listen.SourceDeny = std::vector<std::string>{"10.0.0.7"};
                  c.Tunnels->front().Listen.ClientTableSize = 100;
                },
                "\"client-table-size\" needs \"max-connections-per-client\" or "
                "\"connections-per-second-per-client\""},
        KeyCase{"AllowEveryType",
                [](Config& c) {
                  // One rule for each of the five types. The "uri:" rule has a second colon in its
                  // text, so only the first colon can end the type.
                  listenAllowing(c, "required", {"cn:a", "ou:b", "dns:c.test", "uri:spiffe://e/w", "email:a@e"});
                },
                nullptr},
        KeyCase{"AllowUnderRequiredAnyCase", [](Config& c) { listenAllowing(c, "Required", {"cn:a"}); }, nullptr},
        KeyCase{"AllowUnderOptional", [](Config& c) { listenAllowing(c, "Optional", {"cn:a"}); },
                "\"allow\" cannot be used with \"client-auth\": \"optional\", which admits clients without a "
                "certificate"},
        KeyCase{"EmptyAllowIsNoRules", [](Config& c) { listenAllowing(c, "", {}); }, nullptr},
        KeyCase{"AllowUnknownType",
                [](Config& c) {
                  // The valid rule comes first, so the check has to reach the second one to find
                  // the error.
                  listenAllowing(c, "required", {"cn:a", "ip:127.0.0.1"});
                },
                "\"allow\" rule \"ip:127.0.0.1\" has an unknown type (cn:, ou:, dns:, uri: or email: expected)"},
        KeyCase{"AllowTypeIsCaseSensitive", [](Config& c) { listenAllowing(c, "required", {"CN:a"}); },
                "\"allow\" rule \"CN:a\" has an unknown type (cn:, ou:, dns:, uri: or email: expected)"},
        KeyCase{"AllowEmptyText", [](Config& c) { listenAllowing(c, "required", {"dns:"}); },
                "\"allow\" rule \"dns:\" has nothing to compare"},
        KeyCase{"AllowUnderRequest", [](Config& c) { listenAllowing(c, "request", {"cn:a"}); },
                "\"allow\" needs a TLS listener with \"client-auth\": \"required\""},
        KeyCase{"AllowWithoutPolicy", [](Config& c) { listenAllowing(c, "", {"cn:a"}); },
                "\"allow\" needs a TLS listener with \"client-auth\": \"required\""},
        KeyCase{"AllowOnPlainListener",
                [](Config& c) {
                  listenAllowing(c, "required", {"cn:a"});
                  // Removed after listenAllowing has set them. The policy is still "required",
                  // which shows that the policy alone is not enough for "allow".
                  c.Tunnels->front().Listen.Certs.reset();
                },
                "\"allow\" needs a TLS listener with \"client-auth\": \"required\""},
        KeyCase{"ServerAllow", [](Config& c) { connectAllowing(c, "", {"uri:spiffe://example.org/db"}); }, nullptr},
        KeyCase{"ServerAllowWithPins", [](Config& c) { connectAllowing(c, "cert", {"cn:db"}); }, nullptr},
        KeyCase{"ServerAllowUnknownType", [](Config& c) { connectAllowing(c, "", {"spiffe://example.org/db"}); },
                "\"server-allow\" rule \"spiffe://example.org/db\" has an unknown type (cn:, ou:, dns:, uri: or "
                "email: expected)"},
        KeyCase{"ServerAllowWithSkip", [](Config& c) { connectAllowing(c, "skip", {"cn:db"}); },
                "\"server-allow\" cannot be used with \"server-verify\": \"skip\""},
        KeyCase{"ServerAllowWithoutTls",
                [](Config& c) {
                  connectAllowing(c, "", {"cn:db"});
                  // Undoes only the TLS setting of the helper. The verify mode is empty, so the
                  // conflict with "skip" cannot be the error reported.
                  c.Tunnels->front().Connect.ConnectTLS = false;
                },
                "\"server-allow\" needs \"tls\": true"}),
    test::ByCaseName());

}  // namespace
}  // namespace ferrygate
