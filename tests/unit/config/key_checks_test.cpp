#include "config/key_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/case_name.h"

namespace ferrygate {
namespace {

struct KeyCase {
  const char* name;
  std::function<void(Config&)> set;
  const char* error;  // nullptr: accepted
};

Config oneTunnel() {
  Config c;
  c.Tunnels = std::vector<Tunnel>(1);
  return c;
}

class OptionalKeyChecks : public testing::TestWithParam<KeyCase> {};

TEST_P(OptionalKeyChecks, Case) {
  Config c = oneTunnel();
  GetParam().set(c);
  const MaybeError e = checkOptionalKeys(c);
  if (GetParam().error == nullptr) {
    EXPECT_FALSE(e) << e->text;
  } else {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, GetParam().error);
  }
}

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
                  c.Tunnels->front().Listen.Certs = std::vector<CertKeyPair>(1);
                },
                nullptr},
        KeyCase{"TicketKeysOnPlainListener", [](Config& c) { c.Tunnels->front().Listen.TicketKeys = "keys"; },
                "\"ticket-keys\" needs a TLS listener (\"certs\")"},
        KeyCase{"ProxyV1", [](Config& c) { c.Tunnels->front().Connect.ProxyProtocol = "v1"; }, nullptr},
        KeyCase{"ProxyV2", [](Config& c) { c.Tunnels->front().Connect.ProxyProtocol = "v2"; }, nullptr},
        KeyCase{"ProxyUpperCase", [](Config& c) { c.Tunnels->front().Connect.ProxyProtocol = "V2"; },
                "\"proxy-protocol\" must be \"v1\" or \"v2\", not \"V2\""},
        KeyCase{"ProxyOtherVersion", [](Config& c) { c.Tunnels->front().Connect.ProxyProtocol = "v3"; },
                "\"proxy-protocol\" must be \"v1\" or \"v2\", not \"v3\""}),
    test::ByCaseName());

}  // namespace
}  // namespace ferrygate
