// SPDX-License-Identifier: BSD-2-Clause
// The checks of "routes": names and protocols a hello can carry, a connect side per route checked as a
// tunnel's is, and no TLS of the tunnel's own behind a listener that passes TLS through.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/key_checks.h"
#include "support/case_name.h"

namespace ferrygate {
namespace {

using namespace std::string_literals;

// Each case starts from a tunnel the checks accept, lets its `set` function change that tunnel,
// and compares what checkOptionalKeys returns with the expected error, or with no error at all.
// routedTunnel builds the starting tunnel afresh for each run, so no case sees what another
// changed. The table reaches the route through first(), and a case that expects acceptance shows
// how far a rule reaches next to the case that breaks it.
struct RouteCase {
  const char* name;
  std::function<void(Tunnel&)> set;
  std::optional<std::string> error;  // none: accepted
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of RouteCase.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// Fills only the server names and the address and port to connect to. Name, protocols, allow rules
// and TLS keep the defaults of Route, so a case that needs one sets it itself.
Route routeTo(int64_t port, std::vector<std::string> sni) {
  Route route;
  route.Sni = std::move(sni);
  route.Connect.Addr = "127.0.0.1";
  route.Connect.Port = port;
  return route;
}

// A TLS listener (the first route to api.test) unless a case takes its certificates away.
Tunnel routedTunnel() {
  Tunnel tunnel;
  // One default pair makes the list present, which is what turns the listener into one that ends
  // TLS. The pair names no file, and OneRoute shows that the checks accept this.
  tunnel.Listen.Certs = std::vector<CertKeyPair>(1);
  tunnel.Routes = std::vector<Route>{routeTo(8080, {"api.test", "*.api.test"})};
  return tunnel;
}

class RouteKeyChecks : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteKeyChecks, Case) {
  Config c;
  c.Tunnels = std::vector<Tunnel>{routedTunnel()};
  // Works on the tunnel inside the Config, not on a copy, so the change is there when the checks
  // run.
  GetParam().set(c.Tunnels->front());
  const MaybeError e = checkOptionalKeys(c);
  if (!GetParam().error) {
    // The message is evaluated only when the expectation fails, that is when `e` holds an error to
    // read.
    EXPECT_FALSE(e) << e->text;
  } else {
    // Ends the case here if nothing was refused, as `e->text` below needs an error.
    ASSERT_TRUE(e);
    // The whole text is compared, so a case with two faults would depend on which check runs
    // first. Keep one fault per case.
    EXPECT_EQ(e->text, *GetParam().error);
  }
}

// Needs "routes" to be set and not empty. The reference lasts only until the vector grows, so
// cases call this again instead of keeping it.
Route& first(Tunnel& t) { return t.Routes->front(); }

// A name with a NUL needs care on both sides: the length 3 keeps all of "a\0b", and the expected
// text adds '\0' as a character of its own, because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteKeyChecks,
    testing::Values(
        RouteCase{"OneRoute", [](Tunnel&) {}, std::nullopt},
        RouteCase{"PassThrough", [](Tunnel& tunnel) { tunnel.Listen.Certs.reset(); }, std::nullopt},
        RouteCase{"NoRoutes", [](Tunnel& tunnel) { tunnel.Routes->clear(); }, "\"routes\" needs at least one route"},
        RouteCase{"EmptySni", [](Tunnel& tunnel) { first(tunnel).Sni = std::vector<std::string>{}; },
                  "\"sni\" of a route must not be empty"},
        RouteCase{"AnyNameByAlpn",
                  [](Tunnel& tunnel) {
                    // Unset is not the same as empty: a route without "sni" passes here with a
                    // protocol alone, while the empty list of EmptySni is refused.
                    first(tunnel).Sni.reset();
                    first(tunnel).Alpn = std::vector<std::string>{"h2"};
                  },
                  std::nullopt},
        RouteCase{"WildcardInTheMiddle",
                  [](Tunnel& tunnel) { first(tunnel).Sni = std::vector<std::string>{"a.*.test"}; },
                  "\"sni\" holds an invalid server name \"a.*.test\""},
        RouteCase{"BareWildcard", [](Tunnel& tunnel) { first(tunnel).Sni = std::vector<std::string>{"*."}; },
                  "\"sni\" holds an invalid server name \"*.\""},
        RouteCase{"NameWithNul",
                  [](Tunnel& tunnel) { first(tunnel).Sni = std::vector<std::string>{std::string("a\0b", 3)}; },
                  "\"sni\" holds an invalid server name \"a"s + '\0' + "b\""},
        RouteCase{"NameOf256Bytes",
                  [](Tunnel& tunnel) { first(tunnel).Sni = std::vector<std::string>{std::string(256, 'a')}; },
                  "\"sni\" holds an invalid server name \"" + std::string(256, 'a') + "\""},
        RouteCase{"EmptyAlpn", [](Tunnel& tunnel) { first(tunnel).Alpn = std::vector<std::string>{}; },
                  "\"alpn\" of a route must not be empty"},
        RouteCase{"EmptyProtocol",
                  [](Tunnel& tunnel) {
                    // The valid "h2" stands first, so the check has to go past it to find the
                    // empty name.
                    first(tunnel).Alpn = std::vector<std::string>{"h2", ""};
                  },
                  "\"alpn\" holds an invalid protocol name \"\""},
        RouteCase{"NoPort", [](Tunnel& tunnel) { first(tunnel).Connect.Port = 0; },
                  "each route needs a \"connect\" side with a \"port\""},
        RouteCase{"TwoNamesAlike",
                  [](Tunnel& tunnel) {
                    first(tunnel).Name = "api";
                    // The second route has its own port and server name, so the shared "api" is
                    // the only clash.
                    tunnel.Routes->push_back(routeTo(8081, {"b.test"}));
                    tunnel.Routes->back().Name = "api";
                  },
                  "two routes are named \"api\""},
        RouteCase{"NamedDefault", [](Tunnel& tunnel) { first(tunnel).Name = "default"; },
                  "\"default\" names the tunnel's own connect side, not a route"},
        RouteCase{"ProxyHeaderOfTheRoute", [](Tunnel& tunnel) { first(tunnel).Connect.ProxyProtocol = "v3"; },
                  "\"proxy-protocol\" must be \"v1\" or \"v2\", not \"v3\""},
        RouteCase{"ServerAllowWithoutTls",
                  [](Tunnel& tunnel) { first(tunnel).Connect.ServerAllow = std::vector<std::string>{"cn:x"}; },
                  "\"server-allow\" needs \"tls\": true"},
        RouteCase{"AllowUnderRequired",
                  [](Tunnel& tunnel) {
                    // With the certificates of routedTunnel still in place, this meets both
                    // conditions for "allow". AllowWithoutClientCertificates leaves this line out
                    // and is refused.
                    tunnel.Listen.ClientAuth = "required";
                    first(tunnel).Allow = std::vector<std::string>{"cn:alice"};
                  },
                  std::nullopt},
        RouteCase{"AllowWithoutClientCertificates",
                  [](Tunnel& tunnel) { first(tunnel).Allow = std::vector<std::string>{"cn:alice"}; },
                  "\"allow\" needs a TLS listener with \"client-auth\": \"required\""},
        RouteCase{"PassThroughRouteWithTls",
                  [](Tunnel& tunnel) {
                    // Removing the certificates is what makes TLS on the connect side an error:
                    // TerminatedRouteWithTls sets the same flag, keeps them and is accepted.
                    tunnel.Listen.Certs.reset();
                    first(tunnel).Connect.ConnectTLS = true;
                  },
                  "a listener without \"certs\" passes TLS through to its routes: no \"connect\" side may use \"tls\""},
        RouteCase{"PassThroughDefaultWithTls",
                  [](Tunnel& tunnel) {
                    tunnel.Listen.Certs.reset();
                    // Gives the tunnel a connect side of its own beside the route. The route's TLS
                    // stays off, so the error can come only from this default side.
                    tunnel.Connect.Port = 9;
                    tunnel.Connect.ConnectTLS = true;
                  },
                  "a listener without \"certs\" passes TLS through to its routes: no \"connect\" side may use \"tls\""},
        RouteCase{"OcspOnTheRoutesConnectSide",
                  [](Tunnel& tunnel) {
                    first(tunnel).Connect.Certs = std::vector<CertKeyPair>{{.CertFile = "c.pem", .Ocsp = "c.ocsp"}};
                  },
                  "\"ocsp\" is read only on the listen side's certificates"},
        RouteCase{"CertificateFieldsOfARoute",
                  [](Tunnel& tunnel) {
                    // "v2" is a valid version and the one whose header can carry TLVs, so the
                    // error is about the field and not about the version.
                    first(tunnel).Connect.ProxyProtocol = "v2";
                    first(tunnel).Connect.ProxyTlvs = std::vector<std::string>{"allow-rule"};
                  },
                  "\"proxy-tlvs\" field \"allow-rule\" needs \"allow\" rules on the listen side"},
        RouteCase{"TerminatedRouteWithTls", [](Tunnel& tunnel) { first(tunnel).Connect.ConnectTLS = true; },
                  std::nullopt}),
    test::ByCaseName());

}  // namespace
}  // namespace ferrygate
