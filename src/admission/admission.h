// SPDX-License-Identifier: BSD-2-Clause
// admission/admission.h — what an accepted client carries from the accept to its relay: the end of the time it
// has to get through its set-up ("handshake-timeout") and its place under the tunnel's cap ("max-connections").
#pragma once
#include <optional>
#include <utility>

#include "admission/connection_cap.h"
#include "config/model.h"
#include "net/net.h"
#include "net/worker_balance.h"

namespace ferrygate {

struct Admitted {
  // From the accept to the end of the client's TLS handshake; every set-up step that waits on the client
  // (a PROXY header too) runs within it. None without "handshake-timeout".
  Deadline setupEnds;
  // Given back when the relay ends (or the client is closed before it).
  ConnectionSlot slot;
  // The client's count on its worker, given back at the same time.
  WorkerShare share;
};

// The set-up deadline of a client accepted now.
inline Deadline setupDeadline(const TCPListen& listen) { return Deadline::afterSeconds(listen.HandshakeTimeout); }

// One set-up step that waits on the client, cut off (and cancelled) at the set-up deadline: none then.
template <typename T>
asio::awaitable<std::optional<T>> withinSetup(asio::awaitable<T> step, const Admitted& admitted) {
  return beforeDeadline(std::move(step), admitted.setupEnds);
}

}  // namespace ferrygate
