// SPDX-License-Identifier: BSD-2-Clause
#include "routes/route_table.h"

#include <algorithm>
#include <limits>

namespace ferrygate {

namespace {

// Files each route under the names it takes, once, and then finds the route for a client. The
// constructor puts route indexes into exact, wildcard and any-name lists; candidates() gathers the
// lists that fit a name, and match() takes the lowest index among them whose protocols fit.
// Written order therefore decides, not how specific a name is: an earlier route without names
// beats a later exact one.
std::string lowered(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Each list holds a route at most once, in written order.
void addOnce(std::vector<size_t>& list, size_t index) {
  // Indexes arrive in ascending order, so a repeat can only be the last entry: "A.org" and "a.org"
  // in one route leave one.
  if (list.empty() || list.back() != index) list.push_back(index);
}

}  // namespace

RouteTable::RouteTable(const std::vector<Route>& routes) {
  for (size_t index = 0; index < routes.size(); ++index) {
    const Route& route = routes[index];
    if (!route.Sni) {
      anyName_.push_back(index);
    } else {
      for (const std::string& pattern : *route.Sni) {
        const std::string name = lowered(pattern);
        if (name.starts_with("*.")) addOnce(wildcard_[name.substr(2)], index);
        else addOnce(exact_[name], index);
      }
    }
    protocols_.emplace_back(route.Alpn ? *route.Alpn : std::vector<std::string>{});
  }
}

std::vector<const std::vector<size_t>*> RouteTable::candidates(const std::string& name) const {
  std::vector<const std::vector<size_t>*> lists;
  if (const auto exact = exact_.find(name); exact != exact_.end()) lists.push_back(&exact->second);
  // Only the first label is cut: "a.b.example.org" looks up "b.example.org", so "*.example.org"
  // does not take it. A leading dot, an empty label, finds no wildcard.
  if (const size_t dot = name.find('.'); dot != std::string::npos && dot > 0) {
    const auto wildcard = wildcard_.find(name.substr(dot + 1));
    if (wildcard != wildcard_.end()) lists.push_back(&wildcard->second);
  }
  if (!anyName_.empty()) lists.push_back(&anyName_);
  return lists;
}

std::optional<size_t> RouteTable::match(std::string_view serverName,
                                        std::span<const std::string_view> protocols) const {
  const auto takesProtocol = [&](size_t index) {
    const std::vector<std::string>& wanted = protocols_[index];
    if (wanted.empty()) return true;
    return std::any_of(protocols.begin(), protocols.end(), [&wanted](std::string_view offered) {
      return std::find(wanted.begin(), wanted.end(), offered) != wanted.end();
    });
  };
  size_t best = std::numeric_limits<size_t>::max();
  for (const std::vector<size_t>* list : candidates(lowered(serverName))) {
    for (const size_t index : *list) {
      // Lists ascend, so nothing further on can win: with best at 2, a list of 1 and 5 is read to
      // 1, and one starting at 3 is left at once.
      if (index >= best) break;
      if (takesProtocol(index)) {
        best = index;
        break;
      }
    }
  }
  if (best == std::numeric_limits<size_t>::max()) return std::nullopt;
  return best;
}

bool RouteTable::mayTake(std::string_view serverName) const { return !candidates(lowered(serverName)).empty(); }

}  // namespace ferrygate
