// SPDX-License-Identifier: BSD-2-Clause
// The checks of "backends" and the keys that go with it, on the tunnel's own connect side and a route's.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/key_checks.h"
#include "support/case_name.h"

namespace ferrygate {
namespace {

// Checks the rules for "backends" and its companion keys by running checkOptionalKeys on small
// configurations. A row is an edit to a connect side that starts with two good backends, along
// with the exact error the edit must cause, or none. The test body applies the edit once to the
// tunnel's own connect side and once to a route's, and expects the same outcome in both places.
struct BackendCase {
  const char* name;
  std::function<void(TCPConnect&)> set;
  std::optional<std::string> error;  // none: accepted
};

void PrintTo(const BackendCase& c, std::ostream* os) { *os << c.name; }

// This list passes the check as it stands, which the TwoBackends row shows with an edit that does
// nothing. An error in another row therefore comes from that row's edit.
std::vector<BackendAddress> twoBackends() { return {{"127.0.0.1", 8080}, {"127.0.0.2", 8081}}; }

const std::string kAddressAndBackends =
    "\"backends\" cannot be used with the connect side's own \"address\" and \"port\"";

class BackendKeyChecks : public testing::TestWithParam<BackendCase> {};

// Each case on the tunnel's own connect side, then on a route's.
TEST_P(BackendKeyChecks, Case) {
  for (const bool onRoute : {false, true}) {
    Config c;
    Tunnel tunnel;
    // The tunnel keeps its good backends in the route pass too, so the edited route is the only
    // part that differs from an accepted setup.
    tunnel.Connect.Backends = twoBackends();
    TCPConnect* judged = &tunnel.Connect;
    if (onRoute) {
      // The route pass adds one certificate entry with default fields and a route with a server
      // name. With these in place the unedited row is accepted there as well.
      tunnel.Listen.Certs = std::vector<CertKeyPair>(1);
      Route route;
      route.Sni = std::vector<std::string>{"api.test"};
      route.Connect.Backends = twoBackends();
      tunnel.Routes = std::vector<Route>{route};
      // The vector holds a copy of route, so the pointer must lead to that copy; an edit to the
      // local variable would be lost.
      judged = &tunnel.Routes->front().Connect;
    }
    // The edit has to come before tunnel is copied into c. Afterwards it would change only the
    // local object and the check would not see it.
    GetParam().set(*judged);
    c.Tunnels = std::vector<Tunnel>{tunnel};
    const MaybeError e = checkOptionalKeys(c);
    if (!GetParam().error) {
      EXPECT_FALSE(e) << (onRoute ? "route: " : "tunnel: ") << e->text;
    } else {
      // This stops the test when there is no error, because the next line reads the text through
      // e.
      ASSERT_TRUE(e) << (onRoute ? "route" : "tunnel");
      EXPECT_EQ(e->text, *GetParam().error) << (onRoute ? "route" : "tunnel");
    }
  }
}

// The bad numbers sit right at the limits: ports 0 and 65536 around the range 1 to 65535, and -1
// just below zero. A list that is present but empty is an error of its own and differs from an
// absent one, which reset() produces.
INSTANTIATE_TEST_SUITE_P(
    Table, BackendKeyChecks,
    testing::Values(BackendCase{"TwoBackends", [](TCPConnect&) {}, std::nullopt},
                    BackendCase{"EveryBalance",
                                [](TCPConnect& connect) {
                                  connect.Balance = "least-connections";
                                  connect.FailAfter = 5;
                                  connect.SkipSeconds = 30;
                                },
                                std::nullopt},
                    BackendCase{"Empty", [](TCPConnect& connect) { connect.Backends->clear(); },
                                "\"backends\" needs at least one backend"},
                    BackendCase{"WithAddress", [](TCPConnect& connect) { connect.Addr = "127.0.0.1"; },
                                kAddressAndBackends},
                    BackendCase{"WithPort", [](TCPConnect& connect) { connect.Port = 80; }, kAddressAndBackends},
                    BackendCase{"UnixSocket",
                                [](TCPConnect& connect) {
                                  // Port 0 would be an error by itself, so this row also shows
                                  // that the kind of address is reported ahead of the port.
                                  connect.Backends->push_back({"unix:/run/app.sock", 0});
                                },
                                "\"backends\" takes TCP addresses only: \"unix:/run/app.sock\" is not supported"},
                    BackendCase{"NoPort",
                                [](TCPConnect& connect) {
                                  // The bad entry goes behind two good ones, so a check that
                                  // looked only at the first backend would miss it.
                                  connect.Backends->push_back({"127.0.0.3", 0});
                                },
                                "each of \"backends\" needs a \"port\" from 1 to 65535"},
                    BackendCase{"PortTooLarge", [](TCPConnect& connect) { connect.Backends->front().Port = 65536; },
                                "each of \"backends\" needs a \"port\" from 1 to 65535"},
                    BackendCase{"BadBalance", [](TCPConnect& connect) { connect.Balance = "random"; },
                                "\"balance\" must be \"first\", \"round-robin\" or \"least-connections\""},
                    BackendCase{"NegativeFailAfter", [](TCPConnect& connect) { connect.FailAfter = -1; },
                                "\"fail-after\" must not be negative"},
                    BackendCase{"NegativeSkip", [](TCPConnect& connect) { connect.SkipSeconds = -1; },
                                "\"skip-seconds\" must not be negative"},
                    BackendCase{"BalanceWithoutBackends",
                                [](TCPConnect& connect) {
                                  // Removing the list and giving a plain address and port makes
                                  // the connect side ordinary again, which leaves the lone
                                  // "balance" as the only thing wrong.
                                  connect.Backends.reset();
                                  connect.Addr = "127.0.0.1";
                                  connect.Port = 80;
                                  connect.Balance = "round-robin";
                                },
                                "\"balance\", \"fail-after\" and \"skip-seconds\" need \"backends\""}),
    test::ByCaseName());

}  // namespace
}  // namespace ferrygate
