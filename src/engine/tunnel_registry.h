// SPDX-License-Identifier: BSD-2-Clause
// engine/tunnel_registry.h — the listeners of the running tunnels, each with the settings it hands to its
// next client. A reload swaps those settings, adds listeners and closes others while the workers go on
// accepting; the workers read a listener's settings once per accept, without a lock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tunnel_settings.h"
#include "net/net.h"

namespace ferrygate {

// Accepted clients whose connection (set-up and relay) has not ended yet, over all tunnels.
inline std::atomic<int> openConnections{0};

// One listening socket and the tunnel it serves. Its settings, like its socket, belong to the worker that
// accepts on it: a reload hands new ones over through that worker's queue, so an accept reads them as a
// plain pointer.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `acceptor` is bound to the event loop of the worker that accepts on it.
  Listener(Tcp::acceptor acceptor, std::shared_ptr<const RunningTunnel> settings);

  // The listen address text: a reload keeps the listener of a tunnel with the same one.
  const std::string& address() const { return address_; }
  // Used only on the worker's thread once accepting has begun.
  Tcp::acceptor& acceptor() { return acceptor_; }

  // The current settings, for one accepted client: the client's connection keeps them (and counts in
  // openConnections) until it has ended, whatever a reload does meanwhile.
  std::shared_ptr<const RunningTunnel> settingsForClient() const;
  // The settings clients accepted from now on get, once the worker has taken them (the future is ready then).
  std::future<void> replaceSettings(std::shared_ptr<const RunningTunnel> settings);
  // On the worker's thread only.
  const std::shared_ptr<const RunningTunnel>& settings() const { return settings_; }

  // Stops accepting: the socket is closed on its worker, and the accept loop ends without a report.
  void close();
  bool closed() const { return closed_.load(); }

 private:
  Tcp::acceptor acceptor_;
  std::string address_;
  std::shared_ptr<const RunningTunnel> settings_;
  std::atomic<bool> closed_{false};
};

// Every open listener. Its lock is taken by registration, a reload's commit and the end of accepting, never
// on the path of a client.
class TunnelRegistry {
 public:
  using Listeners = std::vector<std::shared_ptr<Listener>>;

  // A listener of the start. Returns false (and keeps nothing) once accepting has ended for good.
  bool add(std::shared_ptr<Listener> listener);
  // Every tunnel of the start has tried to open its listener.
  void startSettled();
  // Waits until the start has settled, so a reload sees every listener of the start.
  void waitForStart();

  // Runs `change` on the listeners under the lock, unless accepting has ended for good (then false).
  template <typename Change>
  bool update(Change change) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    change(listeners_);
    return true;
  }
  // Closes every listener, and any added later: accepting ends for the rest of the process.
  void closeAll();

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  bool started_ = false;
  bool stopped_ = false;
  Listeners listeners_;
};

inline TunnelRegistry tunnelRegistry;

}  // namespace ferrygate
