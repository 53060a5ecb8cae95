// SPDX-License-Identifier: BSD-2-Clause
#include "config/fields.h"

namespace ferrygate::fields {
namespace {

// Turns pointers to the members of the configuration records into the run-time tables that the
// decoder and the writer walk. A public function asks tableOf() for a top-level record; on first
// use that calls the build() overload for the type, which lists the keys through a Builder. When
// the Builder meets a nested record or a list of records it calls tableOf() for that type in turn,
// so one call builds the whole tree below it. The tables are function-local statics, which keeps
// the `element` pointers between them valid. Templates shared by both configuration forms add the
// daemon-only members where the record has them.
template <typename T>
struct IsList : std::false_type {};
// Element lets Builder::add tell a list of strings from a list of records.
template <typename T>
struct IsList<List<T>> : std::true_type {
  using Element = T;
};

// Declared ahead because Builder calls it, while its definition needs the build() overloads, which
// in turn need Builder.
template <typename T>
const Table& tableOf();

template <typename T>
const ListAccess& listAccess() {
  using L = List<T>;
  // Lambdas without captures convert to plain function pointers, so the element type disappears
  // from ListAccess. Of these, `present`, `setAbsent` and `makePresent` may be called on an absent
  // list; the others need a present one, and the two index functions throw on an index past the
  // end.
  static const ListAccess access{
      [](const void* l) { return static_cast<const L*>(l)->has_value(); },
      [](const void* l) { return static_cast<const L*>(l)->value().size(); },
      [](const void* l, size_t i) -> const void* { return &(*static_cast<const L*>(l))->at(i); },
      [](void* l, size_t i) -> void* { return &(*static_cast<L*>(l))->at(i); },
      [](void* l) { static_cast<L*>(l)->reset(); },
      [](void* l) {
        L& list = *static_cast<L*>(l);
        // An unconditional emplace() would throw away the elements of a present list, which
        // makePresent has to keep.
        if (!list) list.emplace();
      },
      [](void* l) -> void* { return &(*static_cast<L*>(l))->emplace_back(); },
      [](void* l, size_t n) { (*static_cast<L*>(l))->resize(n); },
  };
  return access;
}

// Splits the type of a pointer to member: `std::string R::*` gives Record R and Type std::string.
// The Builder picks a field's kind from Type.
template <typename T>
struct MemberOf;
template <typename R, typename M>
struct MemberOf<M R::*> {
  using Record = R;
  using Type = M;
};

// Collects the fields of record R; the kind of each field follows from its member's type.
template <typename R>
class Builder {
 public:
  // The table keeps a view of the name, as each Field does of its key, so both must outlive it;
  // the callers here pass literals.
  explicit Builder(std::string_view name) { table_.name = name; }

  // A key beyond the basic configuration: written only when set.
  template <auto Member>
  Builder& addOptional(std::string_view key) {
    add<Member>(key);
    // add() has just pushed the field, so back() is the one to mark; the order of these two lines
    // matters.
    table_.fields.back().writtenOnlyWhenSet = true;
    return *this;
  }

  template <auto Member>
  Builder& add(std::string_view key) {
    using M = typename MemberOf<decltype(Member)>::Type;
    // Member is a template argument and not a captured value, which is what lets these lambdas
    // become function pointers. They cast the void* back without a check, so the caller must pass
    // an R, the very record type this table was built for.
    Field f{key, Kind::text, [](void* r) -> void* { return &(static_cast<R*>(r)->*Member); },
            [](const void* r) -> const void* { return &(static_cast<const R*>(r)->*Member); }};
    // The types are matched exactly. A member of some other scalar type, such as int, falls
    // through to the record branch and fails to compile, as no build() takes it.
    if constexpr (std::is_same_v<M, std::string>) {
      f.kind = Kind::text;
    } else if constexpr (std::is_same_v<M, int64_t>) {
      f.kind = Kind::integer;
    } else if constexpr (std::is_same_v<M, bool>) {
      f.kind = Kind::flag;
    } else if constexpr (IsList<M>::value) {
      using E = typename IsList<M>::Element;
      f.list = &listAccess<E>();
      if constexpr (std::is_same_v<E, std::string>) {
        f.kind = Kind::textList;
      } else {
        f.kind = Kind::recordList;
        // Builds the element's table while this one is still under construction. A record that
        // contained itself, even through a list, would re-enter the initialisation of its own
        // static table.
        f.element = &tableOf<E>();
      }
    } else {
      f.kind = Kind::record;
      f.element = &tableOf<M>();
    }
    table_.fields.push_back(f);
    return *this;
  }

  // Moves the table out, so it must be the last call on a Builder.
  Table take() { return std::move(table_); }

 private:
  Table table_;
};

// One description per record family serves both forms; the content fields (cert_pem, key_pem, ca_pem) are
// listed only where the record has them, which is the daemon form.
template <typename R>
Table certKeyPairTable() {
  Builder<R> b("CertKeyPair");
  b.template add<&R::CertFile>("cert").template add<&R::KeyFile>("key");
  // The test depends on R, so for a record without CertPem the whole statement is dropped and
  // &R::KeyPem is not looked up. CertPem alone decides for both members.
  if constexpr (requires { &R::CertPem; }) b.template add<&R::CertPem>("cert_pem").template add<&R::KeyPem>("key_pem");
  b.template add<&R::Passphrase>("passphrase").template addOptional<&R::Ocsp>("ocsp");
  if constexpr (requires { &R::OcspData; }) b.template addOptional<&R::OcspData>("ocsp_data");
  return b.take();
}

Table certItemTable() {
  return Builder<CertItem>("CertItem").add<&CertItem::CertFile>("cert").add<&CertItem::CertPem>("cert_pem").take();
}

// The last basic fields of both sides: CA file names, the loaded CA files, the TLS settings text.
template <typename R>
void caAndCustom(Builder<R>& b) {
  b.template add<&R::CACerts>("ca");
  // "ca_pem" stands between "ca" and "custom", because the order of the add calls is the written
  // order.
  if constexpr (requires { &R::CADatas; }) b.template add<&R::CADatas>("ca_pem");
  b.template add<&R::Custom>("custom");
}

// The CRL file names of either side, and the loaded CRLs where the record has them.
template <typename R>
void crl(Builder<R>& b) {
  b.template addOptional<&R::Crl>("crl");
  if constexpr (requires { &R::CrlDatas; }) b.template addOptional<&R::CrlDatas>("crl_pem");
}

template <typename R>
Table listenTable() {
  // The sequence of calls fixes the order of the keys in the output, so the shared helpers are
  // called in the middle of the list, not at its end: "crl" lands between "allow" and
  // "source-allow". Moving a call changes what is written, though not what can be read.
  Builder<R> b("TCPListen");
  b.template add<&R::Addr>("address")
      .template add<&R::Port>("port")
      .template add<&R::Certs>("certs")
      .template add<&R::ClientAuth>("client-auth")
      .template add<&R::ClientVerify>("client-verify");
  caAndCustom(b);
  b.template addOptional<&R::AcceptProxy>("accept-proxy")
      .template addOptional<&R::AcceptProxyFrom>("accept-proxy-from")
      .template addOptional<&R::TicketKeys>("ticket-keys");
  if constexpr (requires { &R::TicketKeysData; }) b.template addOptional<&R::TicketKeysData>("ticket-keys_data");
  b.template addOptional<&R::HandshakeTimeout>("handshake-timeout")
      .template addOptional<&R::IdleTimeout>("idle-timeout")
      .template addOptional<&R::MaxConnections>("max-connections")
      .template addOptional<&R::Allow>("allow");
  crl(b);
  b.template addOptional<&R::SourceAllow>("source-allow")
      .template addOptional<&R::SourceDeny>("source-deny")
      .template addOptional<&R::MaxConnectionsPerClient>("max-connections-per-client")
      .template addOptional<&R::ConnectionsPerSecondPerClient>("connections-per-second-per-client")
      .template addOptional<&R::ConnectionBurstPerClient>("connection-burst-per-client")
      .template addOptional<&R::ClientTableSize>("client-table-size");
  return b.take();
}

template <typename R>
Table connectTable() {
  // The basic keys come first through add() and are not marked; a key added with addOptional()
  // appears only in configurations that set it.
  Builder<R> b("TCPConnect");
  b.template add<&R::Addr>("address")
      .template add<&R::Port>("port")
      .template add<&R::Timeout>("timeout")
      .template add<&R::ConnectTLS>("tls")
      .template add<&R::ServerName>("server-name")
      .template add<&R::Certs>("certs")
      .template add<&R::ServerVerify>("server-verify");
  caAndCustom(b);
  b.template addOptional<&R::ProxyProtocol>("proxy-protocol")
      .template addOptional<&R::ProxyTlvs>("proxy-tlvs")
      .template addOptional<&R::ServerAllow>("server-allow");
  crl(b);
  b.template addOptional<&R::Backends>("backends")
      .template addOptional<&R::Balance>("balance")
      .template addOptional<&R::FailAfter>("fail-after")
      .template addOptional<&R::SkipSeconds>("skip-seconds");
  return b.take();
}

Table backendTable() {
  return Builder<BackendAddress>("BackendAddress")
      .add<&BackendAddress::Addr>("address")
      .add<&BackendAddress::Port>("port")
      .take();
}

template <typename R>
Table routeTable() {
  // "connect" is the one unmarked key of a route, so it is written even when the rest are unset.
  return Builder<R>("Route")
      .template addOptional<&R::Name>("name")
      .template addOptional<&R::Sni>("sni")
      .template addOptional<&R::Alpn>("alpn")
      .template add<&R::Connect>("connect")
      .template addOptional<&R::Allow>("allow")
      .take();
}

template <typename R>
Table tunnelTable() {
  return Builder<R>("Tunnel")
      .template add<&R::Listen>("listen")
      .template add<&R::Connect>("connect")
      .template addOptional<&R::Routes>("routes")
      .take();
}

Table metricsTable() {
  return Builder<MetricsListen>("MetricsListen")
      .add<&MetricsListen::Addr>("address")
      .add<&MetricsListen::Port>("port")
      .take();
}

template <typename R>
Table configTable() {
  // `Tunnels` leads on to the listen, connect, route and certificate tables, all of the same form
  // as R, through the types of the members.
  Builder<R> b("Config");
  b.template add<&R::User>("user")
      .template add<&R::Group>("group")
      .template add<&R::Tunnels>("tunnels")
      .template addOptional<&R::ReloadInterval>("reload-interval")
      .template addOptional<&R::DrainTimeout>("drain-timeout")
      .template addOptional<&R::Metrics>("metrics")
      .template addOptional<&R::Log>("log");
  if constexpr (requires { &R::HandoffConfigPath; })
    b.template addOptional<&R::HandoffConfigPath>("handoff-config-path");
  return b.take();
}

// The pointer serves only to select the overload and is null, so it must not be dereferenced. A
// new record type needs an overload here, above the definition of tableOf(): argument-dependent
// lookup searches the record's namespace, not this one, and would not find a later one.
Table build(CertKeyPair*) { return certKeyPairTable<CertKeyPair>(); }
Table build(file_form::CertKeyPair*) { return certKeyPairTable<file_form::CertKeyPair>(); }
Table build(CertItem*) { return certItemTable(); }
Table build(MetricsListen*) { return metricsTable(); }
Table build(BackendAddress*) { return backendTable(); }
Table build(TCPListen*) { return listenTable<TCPListen>(); }
Table build(file_form::TCPListen*) { return listenTable<file_form::TCPListen>(); }
Table build(TCPConnect*) { return connectTable<TCPConnect>(); }
Table build(file_form::TCPConnect*) { return connectTable<file_form::TCPConnect>(); }
Table build(Route*) { return routeTable<Route>(); }
Table build(file_form::Route*) { return routeTable<file_form::Route>(); }
Table build(Tunnel*) { return tunnelTable<Tunnel>(); }
Table build(file_form::Tunnel*) { return tunnelTable<file_form::Tunnel>(); }
// The explicit template argument selects the template above, not the public configTable() of the
// same name.
Table build(Config*) { return configTable<Config>(); }
Table build(file_form::Config*) { return configTable<file_form::Config>(); }

template <typename T>
const Table& tableOf() {
  // Built once, on first use, with initialisation that is guarded against concurrent callers.
  // Every later call returns the same object, so tables can be linked by address.
  static const Table table = build(static_cast<T*>(nullptr));
  return table;
}

}  // namespace

// This table fits a Config object only and the next one a file_form::Config only, since the member
// offsets of the two forms may differ.
const Table& configTable() { return tableOf<Config>(); }
const Table& fileConfigTable() { return tableOf<file_form::Config>(); }

}  // namespace ferrygate::fields
