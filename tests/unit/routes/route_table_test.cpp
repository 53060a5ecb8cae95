// SPDX-License-Identifier: BSD-2-Clause
#include "routes/route_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace ferrygate {
namespace {

// Checks which entry RouteTable picks for a server name and the protocols a client offers. This
// helper builds a route from two optional lists, where std::nullopt leaves that side without a
// condition. Most expectations are positions in the shared kRoutes list, so reordering or
// inserting routes there changes the numbers in the table below. The later tests cover the
// name-only question mayTake answers and a list long enough to show that order survives.
Route route(std::optional<std::vector<std::string>> sni, std::optional<std::vector<std::string>> alpn = std::nullopt) {
  Route made;
  made.Sni = std::move(sni);
  made.Alpn = std::move(alpn);
  return made;
}

// 0: api exactly; 1: one label under api; 2: h2 clients of example.org; 3: any name over http/1.1.
const std::vector<Route> kRoutes = {route({{"api.example.org"}}), route({{"*.API.example.org"}}),
                                    route({{"example.org"}}, {{"h2"}}), route(std::nullopt, {{"http/1.1"}})};

struct MatchCase {
  const char* name;
  std::string serverName;
  std::vector<std::string_view> protocols;
  // Position of the expected route in kRoutes, or nullopt when none takes the client.
  std::optional<size_t> route;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

class RouteMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(RouteMatch, FirstRouteThatTakesTheClient) {
  const RouteTable table(kRoutes);
  EXPECT_EQ(table.match(GetParam().serverName, GetParam().protocols), GetParam().route);
}

// For example.org offering only http/1.1, route 2 fits the name but wants h2, so the search goes
// on to route 3. With api.example.org and http/1.1, routes 0 and 3 both fit and 0 wins. An empty
// name can only reach route 3, which asks for no name.
INSTANTIATE_TEST_SUITE_P(Table, RouteMatch,
                         testing::Values(MatchCase{"Exact", "api.example.org", {}, 0},
                                         MatchCase{"CaseIgnored", "API.Example.Org", {}, 0},
                                         MatchCase{"WildcardOneLabel", "v1.api.example.org", {}, 1},
                                         MatchCase{"WildcardNotTwoLabels", "a.v1.api.example.org", {}, std::nullopt},
                                         MatchCase{"WildcardNotTheDomainItself", "x.example.org", {}, std::nullopt},
                                         MatchCase{"AlpnWanted", "example.org", {"h2"}, 2},
                                         MatchCase{"AlpnAmongOffered", "example.org", {"spdy/3", "h2"}, 2},
                                         MatchCase{"AlpnMissingFallsThrough", "example.org", {"http/1.1"}, 3},
                                         MatchCase{"NoAlpnNoMatch", "example.org", {}, std::nullopt},
                                         MatchCase{"AnyNameByAlpn", "other.test", {"http/1.1"}, 3},
                                         MatchCase{"WrittenOrderWinsOverAnyName", "api.example.org", {"http/1.1"}, 0},
                                         MatchCase{"NoName", "", {"http/1.1"}, 3}),
                         test::ByCaseName());

// The route wants h2, yet mayTake says yes on the name alone.
TEST(RouteMatch, MayTakeIgnoresProtocols) {
  const RouteTable named({route({{"a.test"}}, {{"h2"}})});
  EXPECT_TRUE(named.mayTake("A.TEST"));
  EXPECT_FALSE(named.mayTake("b.test"));
  EXPECT_FALSE(named.mayTake(""));
  // Route 3 has no name condition, so no name can be ruled out.
  EXPECT_TRUE(RouteTable(kRoutes).mayTake("anything"));
}

// Among a thousand routes, exact names and wildcards, the first one written still wins.
TEST(RouteMatch, ThousandRoutesKeepWrittenOrder) {
  std::vector<Route> routes;
  for (int i = 0; i < 500; ++i) {
    // Each pass adds two routes: host i lands at index 2i and zone i at 2i + 1.
    routes.push_back(route({{"host" + std::to_string(i) + ".example.org"}}));
    routes.push_back(route({{"*.zone" + std::to_string(i) + ".example.org"}}));
  }
  // Index 1000 repeats two earlier names, so a lookup that let later entries replace earlier ones
  // would return it.
  routes.push_back(route({{"host7.example.org", "*.zone7.example.org"}}));
  const RouteTable table(routes);
  // 2 * 7 = 14, not the repeat at 1000.
  EXPECT_EQ(table.match("host7.example.org", {}), 14u);
  // 2 * 499 + 1 = 999, the last route of the loop; zone500 below was never added.
  EXPECT_EQ(table.match("www.zone499.example.org", {}), 999u);
  EXPECT_EQ(table.match("www.zone500.example.org", {}), std::nullopt);
}

}  // namespace
}  // namespace ferrygate
