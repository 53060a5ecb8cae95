// SPDX-License-Identifier: BSD-2-Clause
#include "backends/backend_health.h"

#include <map>
#include <mutex>
#include <tuple>

namespace ferrygate {

namespace {

using Key = std::tuple<std::string, std::string, std::string>;

// Weak, so that a backend no running tunnel holds any more is forgotten with its last holder.
struct Known {
  std::weak_ptr<BackendHealth> health;
  std::string tunnel;  // the label of the tunnel that last took it
};

struct Registry {
  std::mutex lock;
  std::map<Key, Known> known;
};

Registry& registry() {
  static Registry* shared = new Registry;  // left to the end of the process: workers may outlive statics
  return *shared;
}

}  // namespace

std::shared_ptr<BackendHealth> backendHealthFor(const std::string& listen, const std::string& route,
                                                const std::string& backend, const std::string& tunnel) {
  Registry& all = registry();
  const std::lock_guard held(all.lock);
  Known& slot = all.known[Key{listen, route, backend}];
  slot.tunnel = tunnel;
  if (std::shared_ptr<BackendHealth> running = slot.health.lock()) return running;
  auto fresh = std::make_shared<BackendHealth>();
  slot.health = fresh;
  return fresh;
}

std::vector<BackendFacts> runningBackends() {
  Registry& all = registry();
  const std::lock_guard held(all.lock);
  std::vector<BackendFacts> running;
  for (auto it = all.known.begin(); it != all.known.end();) {
    std::shared_ptr<BackendHealth> health = it->second.health.lock();
    if (!health) {
      it = all.known.erase(it);
      continue;
    }
    const auto& [listen, route, backend] = it->first;
    running.push_back({it->second.tunnel, route, backend, std::move(health)});
    ++it;
  }
  return running;
}

std::vector<std::string> sidesWithoutHealthyBackend() {
  const std::vector<BackendFacts> running = runningBackends();
  const Clock::time_point now = Clock::now();
  std::vector<std::string> down;
  // The backends of one side are next to each other: the registry is sorted by listener and route.
  for (size_t first = 0; first < running.size();) {
    size_t end = first;
    bool anyUp = false;
    for (; end < running.size() && running[end].tunnel == running[first].tunnel &&
           running[end].route == running[first].route;
         ++end)
      anyUp = anyUp || !running[end].health->skipped(now);
    if (!anyUp)
      down.push_back(running[first].route.empty() ? running[first].tunnel
                                                  : running[first].tunnel + " " + running[first].route);
    first = end;
  }
  return down;
}

}  // namespace ferrygate
