// SPDX-License-Identifier: BSD-2-Clause
#include "engine/relay_roster.h"

#include <asio/post.hpp>

#include <future>
#include <memory>
#include <vector>

namespace ferrygate {

namespace {

// Each worker thread has its own list of relays, linked through the places themselves, so joining
// and leaving allocate nothing and take no lock. Cutting every worker's relays posts the walk to
// each event loop, then waits for all of them against one deadline.
thread_local RosterPlace* rosterHead = nullptr;

}  // namespace

void RosterPlace::enrol(Cut cut, void* relay) {
  cut_ = cut;
  relay_ = relay;
  roster_ = &rosterHead;
  next_ = rosterHead;
  if (rosterHead != nullptr) rosterHead->prev_ = this;
  rosterHead = this;
}

RosterPlace::~RosterPlace() {
  if (roster_ == nullptr) return;
  // With no predecessor this place is the head, so the list's own head pointer moves on.
  if (prev_ != nullptr) prev_->next_ = next_;
  else *roster_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
}

void cutRelaysOfThisWorker() {
  // A cut relay stays enrolled until it is freed, which happens on later turns of the event loop.
  for (RosterPlace* place = rosterHead; place != nullptr; place = place->next_) place->cut_(place->relay_);
}

void cutEveryRelay(Workers& workers, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::future<void>> cut;
  for (size_t i = 0; i < workers.size(); ++i) {
    auto done = std::make_shared<std::promise<void>>();
    cut.push_back(done->get_future());
    asio::post(workers.at(i), [done] {
      cutRelaysOfThisWorker();
      done->set_value();
    });
  }
  // A worker that uses up the limit leaves the later ones no extra wait.
  for (std::future<void>& each : cut) each.wait_until(deadline);
}

}  // namespace ferrygate
