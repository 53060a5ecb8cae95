// SPDX-License-Identifier: BSD-2-Clause
// observe/metrics_endpoint.h — the HTTP endpoint Prometheus scrapes. It runs on a thread and event loop of
// its own, so a slow or hostile scraper costs the relays nothing: at most kMaxScrapes connections are open
// at once (a new one closes one whose answer is written, else the oldest still sending its request), each
// head is capped at kMaxHttpHead bytes, and every request is answered or closed within kScrapeLimit.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.h"
#include "config/model.h"

namespace ferrygate {

inline constexpr size_t kMaxScrapes = 8;
inline constexpr std::chrono::seconds kScrapeLimit{10};

// Whether the configuration asks for the endpoint (a "metrics" key with an address or a port).
bool metricsWanted(const MetricsListen& where);

// Opens the endpoint's listener now (on 127.0.0.1 when no address is given) and serves it until a reload
// moves or removes it. A listener that cannot open is warned about as a tunnel's is, and the daemon runs on
// without the endpoint.
void startMetricsEndpoint(const MetricsListen& where);

struct OpenedEndpoint;

// The endpoint a reload asks for: the running one when its address is the same, none when the
// configuration has no "metrics", or else a new one, whose listener is open before the tunnels change.
// Destroyed without commit(), it leaves the running endpoint as it was.
class MetricsMove {
 public:
  // An error when the new listener cannot open: the reload fails with it.
  static Result<MetricsMove> prepare(const MetricsListen& where);
  MetricsMove(MetricsMove&&) noexcept;
  ~MetricsMove();
  // Makes it the running endpoint and stops the one before it, with the scrapes it was serving.
  void commit();

 private:
  MetricsMove(MetricsListen where, std::unique_ptr<OpenedEndpoint> opened, bool changes);
  MetricsListen where_;
  std::unique_ptr<OpenedEndpoint> opened_;
  bool changes_;
};

}  // namespace ferrygate
