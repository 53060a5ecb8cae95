// SPDX-License-Identifier: BSD-2-Clause
#include "limits/client_limits.h"

#include <chrono>

namespace ferrygate {

namespace {

// A connection's count in its source's entry, given back when the connection ends however it ends.
class ClientPlace {
 public:
  // Made only after admit has counted the connection, since the destructor takes exactly one off
  // again. The shared pointer keeps the table alive for as long as a connection counted in it
  // lasts, even if the feature is gone by then.
  ClientPlace(std::shared_ptr<ClientTable> table, const SourceKey& source, bool rated)
      : table_(std::move(table)), source_(source), rated_(rated) {}
  // A copy would release the same connection twice and let the source open one more than its
  // limit.
  ClientPlace(const ClientPlace&) = delete;
  ClientPlace& operator=(const ClientPlace&) = delete;
  ~ClientPlace() { table_->release(source_, rated_); }

 private:
  std::shared_ptr<ClientTable> table_;
  SourceKey source_;
  bool rated_;
};

bool limitsClients(const TCPListen& listen) {
  return listen.MaxConnectionsPerClient > 0 || listen.ConnectionsPerSecondPerClient > 0;
}

// The table of the feature running on the same listen address, when it has one.
std::shared_ptr<ClientTable> runningTable(const TunnelFeatures& running) {
  for (const auto& feature : running) {
    if (const auto* limits = dynamic_cast<const ClientLimits*>(feature.get())) {
      // A running feature with source rules alone has no table, so the search goes on past it.
      if (limits->table()) return limits->table();
    }
  }
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<ClientLimits>> ClientLimits::forTunnel(const Tunnel& record, const TunnelFeatures& running) {
  const TCPListen& listen = record.Listen;
  // An empty pointer is a success here, meaning that the tunnel needs no such feature; callers
  // must tell it from an error.
  if (!judgesClients(listen)) return std::shared_ptr<ClientLimits>();
  // The configuration check passed the prefixes already; a hand-off file written by hand may not have.
  Result<std::vector<AddressPrefix>> allow = parseAddressPrefixes(listen.SourceAllow, "source-allow");
  if (!allow) return allow.error();
  Result<std::vector<AddressPrefix>> deny = parseAddressPrefixes(listen.SourceDeny, "source-deny");
  if (!deny) return deny.error();
  // An unset burst falls back to the rate: 5 connections a second without a burst gives a bucket 5
  // deep. An unset table size becomes kDefaultClientTableSize.
  ClientRules rules{
      listen.MaxConnectionsPerClient, listen.ConnectionsPerSecondPerClient,
      listen.ConnectionBurstPerClient > 0 ? listen.ConnectionBurstPerClient : listen.ConnectionsPerSecondPerClient,
      static_cast<size_t>(listen.ClientTableSize > 0 ? listen.ClientTableSize : kDefaultClientTableSize)};
  std::shared_ptr<ClientTable> table;
  if (limitsClients(listen)) {
    // Connections already open give their places back to the running table, so a fresh one would
    // start their sources at zero and let them exceed the limit.
    table = runningTable(running);
    if (!table) table = std::make_shared<ClientTable>();
  }
  return std::make_shared<ClientLimits>(std::move(allow.value()), std::move(deny.value()), rules, std::move(table));
}

ClientLimits::ClientLimits(std::vector<AddressPrefix> allow, std::vector<AddressPrefix> deny, ClientRules rules,
                           std::shared_ptr<ClientTable> table)
    : allow_(std::move(allow)), deny_(std::move(deny)), rules_(rules), table_(std::move(table)) {}

// A denied source stays out even where "source-allow" names a wider prefix that holds it.
bool ClientLimits::sourceDenied(const SourceKey& source) const {
  if (prefixesContain(deny_, source)) return true;
  // An empty allow list admits every source that is not denied; once it has an entry, a source
  // must match one.
  return !allow_.empty() && !prefixesContain(allow_, source);
}

asio::awaitable<TunnelFeature::ClientStep> ClientLimits::beforeClientRead(Tcp::socket& client,
                                                                          ClientOrigin& origin) const {
  const SourceKey source = sourceKeyOf(origin.address(client).address());
  std::optional<ClientRefusal> refusal;
  if (sourceDenied(source)) {
    // A denied source never reaches the table, so it takes up no entry and pushes no idle source
    // out.
    refusal = ClientRefusal::sourceDenied;
  } else if (table_) {
    const Admission admission = table_->admit(source, rules_, std::chrono::steady_clock::now());
    // Evictions are reported before the verdict is looked at, because admit may forget idle
    // sources even when it refuses this client.
    if (admission.evicted > 0) {
      for (const auto& feature : told_) feature->sourcesEvicted(admission.evicted);
    }
    refusal = admission.refusal;
    // The place is set only for an admitted client, so a refused one has nothing to give back.
    // Whether a rate applied is fixed now, from the rules that admitted it.
    if (!refusal) origin.place = std::make_shared<const ClientPlace>(table_, source, rules_.perSecond > 0);
  }
  if (!refusal) co_return ClientStep::go;
  for (const auto& feature : told_) feature->clientRefused(client, origin, *refusal);
  co_return ClientStep::close;
}

}  // namespace ferrygate
