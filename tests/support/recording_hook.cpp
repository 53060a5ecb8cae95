// SPDX-License-Identifier: BSD-2-Clause
#include "support/recording_hook.h"

#include <utility>

namespace ferrygate::test {

namespace {

// Turns a connection hook's callbacks into lines of text in a shared HookRecord.
// RecordingFeature::open makes a RecordingHook for a connection, whose constructor and destructor
// add lines of their own, so the record shows the hook's lifetime as well as its events. The lines
// pass through HookRecord::add, whose mutex lets hooks on different threads append while a test
// reads.
std::string_view endLabel(RelayEnd end) {
  switch (end) {
    case RelayEnd::clean: return "clean";
    case RelayEnd::broken: return "broken";
    case RelayEnd::idle: return "idle";
    case RelayEnd::cut: return "cut";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

class RecordingHook final : public ConnectionHook {
 public:
  RecordingHook(HookRecord& record, std::string prefix, RelayCounters counters)
      : record_(record), prefix_(std::move(prefix)), counters_(counters) {
    note("open");
  }
  ~RecordingHook() override { note("freed"); }

  void handshakeStarting() override { note("handshake starting"); }
  // `reason` is read only when `failure` is set; a completed handshake is noted as "done".
  void handshakeEnded(const asio::error_code& failure, HandshakeFailure reason, const SSL*) override {
    note("handshake ended: " + std::string(failure ? failureLabel(reason) : "done"));
  }
  void backendConnected(const Tcp::socket&) override { note("backend connected"); }
  void backendHandshakeDone() override { note("backend handshake done"); }
  void dialFailed(const Error&, DialFailure reason) override {
    note("dial failed: " + std::string(failureLabel(reason)));
  }
  void relayEnded(const RelayTotals& totals) override {
    note("relay ended: " + std::to_string(totals.toBackend) + " in, " + std::to_string(totals.toClient) + " out, " +
         std::string(endLabel(totals.end)));
  }
  RelayCounters counters() override { return counters_; }

 private:
  void note(const std::string& event) { record_.add(prefix_ + event); }

  // Held by reference and written to even by the destructor, so the record must outlive the hook.
  HookRecord& record_;
  std::string prefix_;
  RelayCounters counters_;
};

}  // namespace

void HookRecord::add(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<std::string> HookRecord::events() {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller can walk it while hooks keep adding.
  return events_;
}

asio::awaitable<TunnelFeature::ClientStep> RecordingFeature::beforeClientRead(Tcp::socket&, ClientOrigin&) const {
  record_.add(prefix_ + "before the client's first byte");
  co_return ClientStep::go;
}

std::unique_ptr<ConnectionHook> RecordingFeature::open(const Tcp::socket&, const ClientOrigin&) const {
  // beforeClientRead does not look at opens_, so its line is recorded even when no hook is made.
  if (!opens_) return nullptr;
  return std::make_unique<RecordingHook>(record_, prefix_, counters_);
}

}  // namespace ferrygate::test
