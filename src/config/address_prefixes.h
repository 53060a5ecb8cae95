// SPDX-License-Identifier: BSD-2-Clause
// config/address_prefixes.h — the address prefixes of "accept-proxy-from": IPv4 and IPv6 networks in CIDR
// form ("192.0.2.0/24", "2001:db8::/32") or single addresses, and the test of a peer's address against them.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/model.h"

namespace ferrygate {

struct AddressPrefix {
  bool ipv6 = false;
  std::array<uint8_t, 16> network{};  // host bits zero; an IPv4 network in the first 4 bytes
  int length = 0;                     // in bits
};

// The prefixes of one key (`key` names it in errors), in their order; none for an absent list. An entry that
// is no address, a length beyond the family's bits, bits set after the length, or an empty list is an error
// naming the entry. An IPv4-mapped IPv6 prefix ("::ffff:192.0.2.0/120") is taken as the IPv4 one it maps.
Result<std::vector<AddressPrefix>> parseAddressPrefixes(const List<std::string>& texts, std::string_view key);

// Whether `address` (4 bytes for IPv4, 16 for IPv6, an IPv4-mapped IPv6 address as its IPv4 one) lies in
// one of `prefixes`.
bool prefixesContain(const std::vector<AddressPrefix>& prefixes, std::span<const uint8_t> address);

}  // namespace ferrygate
