// tunnel/metrics_endpoint.h — the HTTP endpoint Prometheus scrapes. It runs on a thread and event loop of
// its own, so a slow or hostile scraper costs the relays nothing: at most kMaxScrapes connections are open
// at once (a new one closes one whose answer is written, else the oldest still sending its request), each
// head is capped at kMaxHttpHead bytes, and every request is answered or closed within kScrapeLimit.
#pragma once
#include <chrono>
#include <cstddef>

#include "config/model.h"

namespace ferrygate {

inline constexpr size_t kMaxScrapes = 8;
inline constexpr std::chrono::seconds kScrapeLimit{10};

// Whether the configuration asks for the endpoint (a "metrics" key with an address or a port).
bool metricsWanted(const MetricsListen& where);

// Opens the endpoint's listener now (on 127.0.0.1 when no address is given) and serves it for the rest of
// the process. A listener that cannot open is warned about as a tunnel's is, and the daemon runs on without
// the endpoint.
void startMetricsEndpoint(const MetricsListen& where);

}  // namespace ferrygate
