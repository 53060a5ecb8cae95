// SPDX-License-Identifier: BSD-2-Clause
// limits/client_limits.h — per-client rules as a feature of a tunnel's connections: which sources may connect
// ("source-allow", "source-deny"), how many connections each may hold open ("max-connections-per-client") and
// how fast it may open them ("connections-per-second-per-client", "connection-burst-per-client"). They judge
// the source a PROXY header announced, else the peer, before the handshake and the dial.
#pragma once
#include <memory>
#include <vector>

#include "config/address_prefixes.h"
#include "config/model.h"
#include "hooks/connection_hooks.h"
#include "limits/client_table.h"

namespace ferrygate {

// Sources a table keeps without "client-table-size": about 9 MiB when all are held.
inline constexpr int64_t kDefaultClientTableSize = 100000;

class ClientLimits final : public TunnelFeature {
 public:
  // A feature for the record when it has source rules or per-client limits, else none; an error for
  // unusable prefixes. `running` are the features of the tunnel that runs on the same listen address now
  // (empty at the start): their table of sources goes on, so the counts of open connections stay right
  // across a reload, while the rules of the record apply to the connections from now on.
  static Result<std::shared_ptr<ClientLimits>> forTunnel(const Tunnel& record, const TunnelFeatures& running);

  ClientLimits(std::vector<AddressPrefix> allow, std::vector<AddressPrefix> deny, ClientRules rules,
               std::shared_ptr<ClientTable> table);

  // The features told of each refusal and eviction (meters, log); set before the feature is put to use.
  void tell(TunnelFeatures told) { told_ = std::move(told); }
  // The sources counted, shared with the tunnel's next settings; none without a per-client limit.
  const std::shared_ptr<ClientTable>& table() const { return table_; }

  // Closes a client its source may not connect from, or whose source is at its limit or rate, and tells
  // the features why; else counts the connection until the last copy of `origin` goes.
  asio::awaitable<ClientStep> beforeClientRead(Tcp::socket& client, ClientOrigin& origin) const override;

 private:
  bool sourceDenied(const SourceKey& source) const;

  std::vector<AddressPrefix> allow_;  // empty: every source not denied
  std::vector<AddressPrefix> deny_;
  ClientRules rules_;
  std::shared_ptr<ClientTable> table_;  // none without a per-client limit
  TunnelFeatures told_;
};

}  // namespace ferrygate
