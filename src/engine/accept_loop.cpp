// SPDX-License-Identifier: BSD-2-Clause
#include "engine/accept_loop.h"

#include <unistd.h>

#include <asio/detached.hpp>

#include "base/console.h"
#include "base/fixed_texts.h"
#include "engine/service.h"
#include "net/accept_backoff.h"
#include "net/listeners.h"
#include "net/net.h"
#include "net/worker_balance.h"

namespace ferrygate {

namespace {

// Starts an accepted client's connection on the worker its share names. Handed to another worker, the
// descriptor leaves this worker's event loop and joins that one's, with what Asio knew of it; one that
// cannot leave stays here.
void serveClient(Tcp::socket client, Tcp protocol, std::shared_ptr<const RunningTunnel> settings, ConnectionSlot slot,
                 WorkerShare share) {
  asio::error_code error;
  const bool nonBlocking = client.non_blocking();
  const int descriptor = share.worker() == currentWorker ? -1 : client.release(error);
  if (descriptor < 0) {
    asio::co_spawn(client.get_executor(),
                   handleConn(std::move(client), std::move(settings), std::move(slot), std::move(share)),
                   asio::detached);
    return;
  }
  asio::io_context& loop = workerBalance.loop(share.worker());
  asio::post(loop, [&loop, descriptor, protocol, nonBlocking, settings = std::move(settings), slot = std::move(slot),
                    share = std::move(share)]() mutable {
    Tcp::socket moved(loop);
    asio::error_code failed;
    moved.assign(protocol, descriptor, failed);
    if (failed) {
      close(descriptor);
      return;
    }
    if (nonBlocking) markNonBlocking(moved);
    markUnshared(moved);
    asio::co_spawn(loop, handleConn(std::move(moved), std::move(settings), std::move(slot), std::move(share)),
                   asio::detached);
  });
}

// Accepts on one worker's descriptor of a tunnel's listening socket until it is closed; each client gets the
// listener's settings of the moment it was accepted, and stays on that worker unless the balance hands it
// to a less loaded one before anything else is done with it. The socket's failures are the same on every
// descriptor, so only one of its loops reports (and counts) them.
asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> listener, bool reportsFailures) {
  Tcp::acceptor& acceptor = listener->acceptor();
  AcceptBackoff backoff;
  asio::steady_timer pause(acceptor.get_executor());
  asio::error_code unknown;
  const Tcp protocol = acceptor.local_endpoint(unknown).protocol();
  ClientAcceptor clients(acceptor, protocol);
  for (;;) {
    ConnectionSlot slot = co_await listener->settings()->cap->admit();
    auto [error, client] = co_await clients.next();
    if (error && listener->closed()) co_return;
    if (error) {
      const RunningTunnel& tunnel = *listener->settings();
      if (reportsFailures) {
        for (const auto& feature : tunnel.features) feature->acceptFailed();
      }
      if (reportsFailures)
        warnIf(netError("accept", listener->address(), "accept", error), texts::kAcceptFailed, {tunnel.record->Name()});
      pause.expires_after(backoff.failed());
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    backoff.succeeded();
    serveClient(std::move(client), protocol, listener->settingsForClient(), std::move(slot),
                workerBalance.place(currentWorker));
  }
}

}  // namespace

std::vector<std::shared_ptr<Listener>> listenersOf(std::vector<Tcp::acceptor> acceptors,
                                                   const std::shared_ptr<const RunningTunnel>& settings) {
  std::vector<std::shared_ptr<Listener>> listeners;
  for (Tcp::acceptor& acceptor : acceptors)
    listeners.push_back(std::make_shared<Listener>(std::move(acceptor), settings));
  return listeners;
}

void startAccepting(std::shared_ptr<Listener> listener, bool reportsFailures) {
  const auto executor = listener->acceptor().get_executor();
  asio::co_spawn(executor, acceptLoop(std::move(listener), reportsFailures), asio::detached);
}

}  // namespace ferrygate
