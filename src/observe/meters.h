// SPDX-License-Identifier: BSD-2-Clause
// observe/meters.h — the counters behind the metrics endpoint. Every worker thread owns one slot of counters
// per tunnel and is the only one to write it, with plain relaxed stores (no locked instruction, no cache
// line shared with another worker); a scrape reads every slot and sums them.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/owned_counter.h"
#include "net/current_worker.h"
#include "observe/route_meters.h"
#include "tls/tls_side.h"

namespace ferrygate {

enum class RelayDirection : size_t { clientToBackend, backendToClient };

// The sizes of HandshakeFailure and DialFailure (tls/failure_reasons.h).
inline constexpr size_t kHandshakeFailureReasons = 10;
inline constexpr size_t kDialFailureReasons = 5;
// The size of ClientRefusal (hooks/connection_hooks.h).
inline constexpr size_t kClientRefusalReasons = 3;
// Upper bounds of the handshake duration histogram, in seconds (+Inf follows).
inline constexpr std::array<double, 11> kHandshakeBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Where each counter sits in a slot, so a slot is one flat array that sums in one loop.
namespace meter {
inline constexpr size_t kAccepted = 0;
inline constexpr size_t kEnded = 1;
inline constexpr size_t kAcceptErrors = 2;
inline constexpr size_t kResumed = 3;
inline constexpr size_t kHandshakeNanos = 4;
inline constexpr size_t kRelayBytes = 5;                                           // + RelayDirection
inline constexpr size_t kHandshakes = kRelayBytes + 2;                             // + TlsSide
inline constexpr size_t kDialFailures = kHandshakes + 2;                           // + reason
inline constexpr size_t kHandshakeFailures = kDialFailures + kDialFailureReasons;  // + side * reasons + reason
inline constexpr size_t kHandshakeBucket = kHandshakeFailures + 2 * kHandshakeFailureReasons;  // + bucket
inline constexpr size_t kProxyRefused = kHandshakeBucket + kHandshakeBuckets.size() + 1;
inline constexpr size_t kClientRefused = kProxyRefused + 1;  // + reason
inline constexpr size_t kSourcesEvicted = kClientRefused + kClientRefusalReasons;
inline constexpr size_t kCount = kSourcesEvicted + 1;

constexpr size_t relayBytes(RelayDirection direction) { return kRelayBytes + static_cast<size_t>(direction); }
constexpr size_t handshakes(TlsSide side) { return kHandshakes + static_cast<size_t>(side); }
constexpr size_t handshakeFailures(TlsSide side, size_t reason) {
  return kHandshakeFailures + static_cast<size_t>(side) * kHandshakeFailureReasons + reason;
}
// The bucket a handshake of `seconds` falls in (the last one is +Inf); the histogram's buckets are
// cumulated when written.
size_t handshakeBucket(double seconds);
}  // namespace meter

using MeterTotals = std::array<uint64_t, meter::kCount>;

// What a CertificateExpiry dates, and so the gauge that shows it.
enum class ExpiryKind {
  certificate,     // certificate_not_after_seconds
  revocationList,  // crl_next_update_seconds; `subject` is the CRL's issuer
  ocspResponse,    // ocsp_next_update_seconds; `subject` is the certificate it answers for
};

// A certificate a tunnel loaded, one of its CRLs or an OCSP response it staples, with its date.
struct CertificateExpiry {
  std::string side;  // "listen" or "connect"
  std::string file;  // the file it came from; empty for an inline PEM text
  std::string subject;
  int64_t notAfter = 0;  // Unix time; a CRL's or response's nextUpdate
  ExpiryKind kind = ExpiryKind::certificate;
};

// The counters of one tunnel: one slot per worker, each on cache lines of its own.
class TunnelMeters {
 public:
  TunnelMeters(std::string label, size_t workers, std::vector<CertificateExpiry> certificates,
               std::shared_ptr<RouteMeters> routes = nullptr);

  // The calling worker's counter `index` (see meter::).
  OwnedCounter& mine(size_t index) { return slots_[currentWorker % workerCount_].counters[index]; }
  MeterTotals totals() const;
  const std::string& label() const { return label_; }
  std::vector<CertificateExpiry> certificates() const;
  // The certificates a reload loaded for the tunnel.
  void replaceCertificates(std::vector<CertificateExpiry> certificates);
  // The route counters of a tunnel with routes, else none.
  std::shared_ptr<RouteMeters> routes() const;
  // Those of a reloaded tunnel: the ones kept when its route labels are the same, so their counts go on.
  void adoptRoutes(std::shared_ptr<RouteMeters> fresh);
  // Whether the tunnel's listener has per-client rules: only then are their counters shown.
  bool judgesClients() const { return judgesClients_.load(std::memory_order_relaxed); }
  void setJudgesClients(bool judges) { judgesClients_.store(judges, std::memory_order_relaxed); }

 private:
  // Two lines: a neighbour's adjacent-line prefetch never pulls in a line another worker writes.
  struct alignas(128) Slot {
    std::array<OwnedCounter, meter::kCount> counters;
  };
  std::string label_;
  size_t workerCount_;
  std::unique_ptr<Slot[]> slots_;
  mutable std::mutex certificatesMutex_;  // a reload writes them (and the routes) while a scrape reads them
  std::vector<CertificateExpiry> certificates_;
  std::shared_ptr<RouteMeters> routes_;
  std::atomic<bool> judgesClients_{false};
};

// Every tunnel's meters, in the order the tunnels started. Written when a tunnel starts or is reloaded, read
// by scrapes. A tunnel is known by its label: its counters live as long as it is configured, across reloads.
class MeterRegistry {
 public:
  // The meters of the tunnel labelled as `fresh` is: those already known, now with the certificates of
  // `fresh`, so its counts go on, or else `fresh`, added.
  std::shared_ptr<TunnelMeters> keep(std::shared_ptr<TunnelMeters> fresh);
  std::vector<std::shared_ptr<const TunnelMeters>> all() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TunnelMeters>> tunnels_;
};

inline MeterRegistry meterRegistry;

// Process-wide facts the endpoint shows besides the tunnels' counters.
struct ProcessFacts {
  std::string version;
  int64_t build = 0;
  int64_t startTime = 0;  // Unix time the daemon started
  // Configuration reloads by result, for the reload code to count ("success", "failure").
  OwnedCounter reloadsSucceeded;
  OwnedCounter reloadsFailed;
  // Set once the start was reported: /healthz answers "ok" from then on.
  std::atomic<bool> started{false};
  // Set at the first termination signal: /healthz answers 503 from then on, also while a drain runs.
  std::atomic<bool> stopping{false};
};

inline ProcessFacts processFacts;

}  // namespace ferrygate
