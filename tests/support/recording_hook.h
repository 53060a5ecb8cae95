// SPDX-License-Identifier: BSD-2-Clause
// tests/support/recording_hook.h — a feature whose connection hooks write down every event they hear, as
// text, in one record shared by any number of them and read from any thread.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "hooks/connection_hooks.h"

namespace ferrygate::test {

class HookRecord {
 public:
  void add(std::string event);
  std::vector<std::string> events();

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Its hooks write "open", the events ("backend connected", "dial failed: refused", "relay ended: 4 in,
// 4 out, clean", ...) and "freed"; each with "<name>: " in front when the feature has a name. With
// `opens` false it gives no connection a hook; its hooks keep `counters`.
class RecordingFeature final : public TunnelFeature {
 public:
  explicit RecordingFeature(HookRecord& record, std::string name = "", RelayCounters counters = {}, bool opens = true)
      : record_(record), prefix_(name.empty() ? "" : name + ": "), counters_(counters), opens_(opens) {}

  asio::awaitable<ClientStep> beforeClientRead(Tcp::socket& client, ClientOrigin& origin) const override;
  std::unique_ptr<ConnectionHook> open(const Tcp::socket& client, const ClientOrigin& origin) const override;

 private:
  HookRecord& record_;
  std::string prefix_;  // "<name>: ", or none
  RelayCounters counters_;
  bool opens_;
};

}  // namespace ferrygate::test
