// SPDX-License-Identifier: BSD-2-Clause
#include "observe/metrics_page.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "backends/backend_health.h"
#include "hooks/connection_hooks.h"
#include "observe/exposition.h"
#include "tls/failure_reasons.h"

namespace ferrygate {

namespace {

// Builds the metrics page as text. The Page constructor takes each tunnel's summed counters once,
// then metricsPage calls one section after another, and they append to the same text. family()
// writes a header and keeps the full name in `name_`, which the samples after it use, so a
// family's samples have to be written before the next family() call. The sections for dated files,
// routes, client rules and backends write nothing, not even a header, when no tunnel or backend
// has such data.
static_assert(static_cast<size_t>(HandshakeFailure::other) + 1 == kHandshakeFailureReasons);
// The loops below run a number from 0 up to these counts and cast it to the enum, so the count
// must be one more than the enumerator named here. A reason inserted before that one without
// raising the count stops the build.
static_assert(static_cast<size_t>(DialFailure::other) + 1 == kDialFailureReasons);
// One loop bound, kDialFailureReasons, serves both a tunnel's dial counters and a backend's
// `failures`, so the two counts have to agree.
static_assert(kDialFailureKinds == kDialFailureReasons);
static_assert(static_cast<size_t>(ClientRefusal::clientRate) + 1 == kClientRefusalReasons);

constexpr std::string_view kPrefix = "ferrygate_";
// These two arrays are indexed by the number that metricsPage casts to TlsSide and RelayDirection.
// Their order has to follow those enums, or values would appear under the wrong label.
constexpr std::string_view kSides[] = {"listen", "connect"};
constexpr std::string_view kDirections[] = {"client_to_backend", "backend_to_client"};

// The pointer does not own the meters: the caller's vector of shared pointers keeps them alive
// while the page is built.
struct TunnelTotals {
  const TunnelMeters* meters;
  MeterTotals sums;
};

class Page {
 public:
  // Each tunnel is summed a single time, so families that use the same counter agree: accepted
  // connections and active connections start from one reading of kAccepted.
  Page(const std::vector<std::shared_ptr<const TunnelMeters>>& tunnels) {
    for (const auto& tunnel : tunnels) tunnels_.push_back({tunnel.get(), tunnel->totals()});
  }

  // "reloads_total" becomes "ferrygate_reloads_total", in the header and in the samples that
  // follow.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = std::string(kPrefix) + std::string(name);
    text_.family(name_, type, help);
  }
  // One sample per tunnel of the counter at `index`, with `more` labels after the tunnel's.
  void perTunnel(size_t index, const Labels& more = {}) {
    for (const TunnelTotals& tunnel : tunnels_) text_.sample(name_, withTunnel(tunnel, more), tunnel.sums[index]);
  }
  void counter(std::string_view name, std::string_view help, size_t index) {
    family(name, "counter", help);
    perTunnel(index);
  }

  // The gauge is worked out, not stored: 12 accepted and 9 ended give 3. Both numbers are
  // unsigned, so 12 accepted and 13 ended would wrap to a huge value without the comparison below.
  void activeConnections() {
    family("connections_active", "gauge", "Connections accepted and not yet closed.");
    for (const TunnelTotals& tunnel : tunnels_) {
      const uint64_t accepted = tunnel.sums[meter::kAccepted];
      const uint64_t ended = tunnel.sums[meter::kEnded];
      // Each worker's pair is read at a slightly different moment: never show a negative count.
      text_.sample(name_, withTunnel(tunnel, {}), accepted > ended ? accepted - ended : uint64_t{0});
    }
  }

  // The meters count each handshake in one bucket, while the format wants each bucket to include
  // the smaller ones. With two bounds and counts of 5, 3 and 1, the samples are 5, 8 and, for
  // +Inf, 9.
  void handshakeHistogram() {
    family("tls_handshake_duration_seconds", "histogram", "Time the listener's completed TLS handshakes took.");
    const std::string bucket = name_ + "_bucket";
    for (const TunnelTotals& tunnel : tunnels_) {
      uint64_t cumulated = 0;
      // The loop runs one step past the last bound on purpose: there is one more counter than
      // there are bounds, and it becomes the +Inf bucket.
      for (size_t i = 0; i <= kHandshakeBuckets.size(); ++i) {
        cumulated += tunnel.sums[meter::kHandshakeBucket + i];
        const std::string bound = i < kHandshakeBuckets.size() ? numberText(kHandshakeBuckets[i]) : "+Inf";
        text_.sample(bucket, withTunnel(tunnel, {{"le", bound}}), cumulated);
      }
      // Kept in nanoseconds, shown in seconds: 2500000000 becomes 2.5.
      text_.sample(name_ + "_sum", withTunnel(tunnel, {}),
                   static_cast<double>(tunnel.sums[meter::kHandshakeNanos]) / 1e9);
      // After the loop `cumulated` is the sum of all buckets, so the count equals the +Inf bucket,
      // as the format requires.
      text_.sample(name_ + "_count", withTunnel(tunnel, {}), cumulated);
    }
  }

  void certificates() {
    family("certificate_not_after_seconds", "gauge", "Expiry time of every loaded certificate, as a Unix time.");
    for (const TunnelTotals& tunnel : tunnels_) {
      // A series appears once even when a file lists the same certificate twice.
      std::set<std::tuple<std::string, std::string, std::string>> written;
      for (const CertificateExpiry& cert : tunnel.meters->certificates()) {
        // The kind is tested first, so entries of other kinds do not enter the set. Of two
        // certificates with the same side, file and subject but different expiry times, the first
        // one listed is shown.
        if (cert.kind != ExpiryKind::certificate || !written.insert({cert.side, cert.file, cert.subject}).second)
          continue;
        const Labels labels = {{"side", cert.side}, {"file", cert.file}, {"subject", cert.subject}};
        text_.sample(name_, withTunnel(tunnel, labels), static_cast<double>(cert.notAfter));
      }
    }
  }

  // The next updates of one kind of dated file. Only a configuration with such files has the family, so a
  // page without them reads as before.
  void nextUpdates(ExpiryKind kind, const char* name, const char* help, const char* subjectLabel) {
    // Declared outside the loop over tunnels, so that the header is written once for all of them.
    bool named = false;
    for (const TunnelTotals& tunnel : tunnels_) {
      // A new set for each tunnel: the same file used by two tunnels gives two series, told apart
      // by the tunnel label.
      std::set<std::tuple<std::string, std::string, std::string>> written;
      for (const CertificateExpiry& dated : tunnel.meters->certificates()) {
        if (dated.kind != kind || !written.insert({dated.side, dated.file, dated.subject}).second) continue;
        // exchange returns the old value: false at the first matching entry, which writes the
        // header just before its sample, and true from then on.
        if (!std::exchange(named, true)) family(name, "gauge", help);
        // The caller picks the label's name, as the same field is shown as the issuer of a CRL but
        // the subject of an OCSP response.
        const Labels labels = {{"side", dated.side}, {"file", dated.file}, {subjectLabel, dated.subject}};
        text_.sample(name_, withTunnel(tunnel, labels), static_cast<double>(dated.notAfter));
      }
    }
  }

  // Only a configuration with routes has these families, so a page without them reads as before.
  void routes() {
    // A family's samples have to stand together, so the tunnels with routes are gathered first and
    // then walked once for each of the two families.
    std::vector<std::pair<const TunnelTotals*, std::vector<uint64_t>>> routed;
    // Filled in step with `routed`, so index t means the same tunnel in both. It also keeps the
    // route meters alive while their labels are read by reference.
    std::vector<std::shared_ptr<RouteMeters>> held;
    for (const TunnelTotals& tunnel : tunnels_) {
      if (std::shared_ptr<RouteMeters> meters = tunnel.meters->routes()) {
        // The totals are taken before the next line moves `meters` away.
        routed.emplace_back(&tunnel, meters->totals());
        held.push_back(std::move(meters));
      }
    }
    if (routed.empty()) return;
    family("route_connections_total", "counter", "Clients of a tunnel with routes, by the route that took them.");
    for (size_t t = 0; t < routed.size(); ++t) {
      const std::vector<std::string>& labels = held[t]->labels();
      for (size_t r = 0; r < labels.size(); ++r)
        text_.sample(name_, withTunnel(*routed[t].first, {{"route", labels[r]}}), routed[t].second[r]);
    }
    family("route_refusals_total", "counter", "Clients of a tunnel with routes closed without a dial, by reason.");
    for (size_t t = 0; t < routed.size(); ++t) {
      // The totals hold one sum per label and then one per refusal reason: with 3 labels, reason 0
      // is at index 3 and reason 1 at index 4.
      const size_t first = held[t]->labels().size();
      for (size_t r = 0; r < kRouteRefusals; ++r) {
        const Labels reason = {{"reason", routeRefusalLabel(static_cast<RouteRefusal>(r))}};
        text_.sample(name_, withTunnel(*routed[t].first, reason), routed[t].second[first + r]);
      }
    }
  }

  // Only tunnels with per-client rules have these, so a page without them reads as before.
  void clientRefusals() {
    // The same test decides whether the families appear at all and which tunnels get samples in
    // them.
    const auto judging = [](const TunnelTotals& tunnel) { return tunnel.meters->judgesClients(); };
    if (std::none_of(tunnels_.begin(), tunnels_.end(), judging)) return;
    family("clients_refused_total", "counter",
           "Clients closed unread by the listener's source rules or per-client limits, by reason.");
    for (const TunnelTotals& tunnel : tunnels_) {
      if (!judging(tunnel)) continue;
      // Reasons with a count of 0 are written too, so a series exists before its first refusal.
      for (size_t r = 0; r < kClientRefusalReasons; ++r) {
        const Labels reason = {{"reason", refusalLabel(static_cast<ClientRefusal>(r))}};
        text_.sample(name_, withTunnel(tunnel, reason), tunnel.sums[meter::kClientRefused + r]);
      }
    }
    family("client_table_evictions_total", "counter",
           "Idle sources forgotten to keep the table of per-client counts within its bound.");
    for (const TunnelTotals& tunnel : tunnels_) {
      if (judging(tunnel)) text_.sample(name_, withTunnel(tunnel, {}), tunnel.sums[meter::kSourcesEvicted]);
    }
  }

  // Only a configuration with "backends" has these families, so a page without them reads as before.
  void backends() {
    // One list serves all four families, so they name the same backends.
    const std::vector<BackendFacts> running = runningBackends();
    if (running.empty()) return;
    // The route label is left out, not written empty, for a backend that has no route.
    const auto labelsOf = [](const BackendFacts& backend, const Labels& more) {
      Labels labels = {{"tunnel", backend.tunnel}};
      if (!backend.route.empty()) labels.push_back({"route", backend.route});
      labels.push_back({"backend", backend.backend});
      labels.insert(labels.end(), more.begin(), more.end());
      return labels;
    };
    // The numbers below are read one by one from live atomics. Relaxed order is enough, since no
    // other data depends on them, but two families may show slightly different moments.
    family("backend_dials_total", "counter", "Dials to each backend of a \"backends\" list, answered or not.");
    for (const BackendFacts& backend : running)
      text_.sample(name_, labelsOf(backend, {}), backend.health->dials.load(std::memory_order_relaxed));
    family("backend_failures_total", "counter", "Failed dials to each backend of a \"backends\" list, by reason.");
    for (const BackendFacts& backend : running) {
      for (size_t r = 0; r < kDialFailureReasons; ++r) {
        const Labels reason = {{"reason", failureLabel(static_cast<DialFailure>(r))}};
        text_.sample(name_, labelsOf(backend, reason), backend.health->failures[r].load(std::memory_order_relaxed));
      }
    }
    family("backend_up", "gauge", "1 while a backend is tried in its turn, 0 while its failed dials have it skipped.");
    // One moment for the whole family, so every backend is judged against the same time.
    const Clock::time_point now = Clock::now();
    for (const BackendFacts& backend : running)
      text_.sample(name_, labelsOf(backend, {}), uint64_t{backend.health->skipped(now) ? 0u : 1u});
    family("backend_relays_active", "gauge", "Open relays to each backend of a \"backends\" list.");
    for (const BackendFacts& backend : running) {
      // The count is signed, and a reading below zero is shown as 0: cast directly, -1 would
      // become 18446744073709551615.
      const int64_t active = backend.health->activeRelays.load(std::memory_order_relaxed);
      text_.sample(name_, labelsOf(backend, {}), static_cast<uint64_t>(active > 0 ? active : 0));
    }
  }

  // These samples carry no tunnel label, as they describe the whole process.
  void process(const ProcessFacts& facts) {
    family("build_info", "gauge", "Version and build of the running daemon; the value is always 1.");
    const std::string build = std::to_string(facts.build);
    text_.sample(name_, {{"version", facts.version}, {"build", build}}, uint64_t{1});
    family("start_time_seconds", "gauge", "Time the daemon started, as a Unix time.");
    text_.sample(name_, {}, static_cast<double>(facts.startTime));
    family("reloads_total", "counter", "Configuration reloads, by result.");
    text_.sample(name_, {{"result", "success"}}, facts.reloadsSucceeded.read());
    text_.sample(name_, {{"result", "failure"}}, facts.reloadsFailed.read());
  }

  const std::string& text() const { return text_.text(); }

 private:
  // Works on a new list, so the caller can pass the same `more` for one tunnel after another.
  static Labels withTunnel(const TunnelTotals& tunnel, const Labels& more) {
    Labels labels = {{"tunnel", tunnel.meters->label()}};
    labels.insert(labels.end(), more.begin(), more.end());
    return labels;
  }

  std::vector<TunnelTotals> tunnels_;
  ExpositionText text_;
  std::string name_;
};

}  // namespace

// The order of the calls here is the order of the families on the page. Where a family is opened
// by hand, the perTunnel loop that fills it has to follow directly.
std::string metricsPage(const std::vector<std::shared_ptr<const TunnelMeters>>& tunnels, const ProcessFacts& facts) {
  Page page(tunnels);
  page.counter("connections_accepted_total", "Client connections accepted.", meter::kAccepted);
  page.activeConnections();
  page.counter("accept_errors_total", "Accepts that failed.", meter::kAcceptErrors);
  page.counter("proxy_refused_total", "Connections closed unread: their peer may not send a PROXY header.",
               meter::kProxyRefused);
  page.clientRefusals();

  page.family("relay_bytes_total", "counter", "Bytes relayed, by direction.");
  for (size_t d = 0; d < 2; ++d) {
    page.perTunnel(meter::relayBytes(static_cast<RelayDirection>(d)), {{"direction", kDirections[d]}});
  }

  page.family("tls_handshakes_total", "counter", "Completed TLS handshakes, by side.");
  for (size_t s = 0; s < 2; ++s) page.perTunnel(meter::handshakes(static_cast<TlsSide>(s)), {{"side", kSides[s]}});
  page.family("tls_handshake_failures_total", "counter", "Failed TLS handshakes, by side and reason.");
  // Each perTunnel call writes one line per tunnel, so 3 tunnels give 6 lines for each reason, 3
  // on either side.
  for (size_t s = 0; s < 2; ++s) {
    for (size_t r = 0; r < kHandshakeFailureReasons; ++r) {
      page.perTunnel(meter::handshakeFailures(static_cast<TlsSide>(s), r),
                     {{"side", kSides[s]}, {"reason", failureLabel(static_cast<HandshakeFailure>(r))}});
    }
  }
  page.handshakeHistogram();
  page.counter("tls_resumed_total", "Listener TLS handshakes that resumed a session.", meter::kResumed);

  page.family("backend_dial_failures_total", "counter", "Backend connections that failed, by reason.");
  for (size_t r = 0; r < kDialFailureReasons; ++r) {
    page.perTunnel(meter::kDialFailures + r, {{"reason", failureLabel(static_cast<DialFailure>(r))}});
  }

  page.certificates();
  page.nextUpdates(ExpiryKind::revocationList, "crl_next_update_seconds",
                   "Next update of every loaded CRL, as a Unix time.", "issuer");
  page.nextUpdates(ExpiryKind::ocspResponse, "ocsp_next_update_seconds",
                   "Next update of every loaded OCSP response, as a Unix time.", "subject");
  page.routes();
  page.backends();
  page.process(facts);
  // text() refers to a string inside `page`, so the return copies it before `page` is destroyed.
  return page.text();
}

}  // namespace ferrygate
