// SPDX-License-Identifier: BSD-2-Clause
#include "config/address_prefixes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace ferrygate {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4Mapped(std::span<const uint8_t> bytes) {
  return bytes.size() == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin());
}

Error entryError(std::string_view key, const std::string& entry, std::string_view problem) {
  return Error{"\"" + std::string(key) + "\" entry \"" + entry + "\" " + std::string(problem)};
}

// Whether the first `length` bits of `a` and `b` agree.
bool samePrefix(const uint8_t* a, const uint8_t* b, int length) {
  const int whole = length / 8;
  if (!std::equal(a, a + whole, b)) return false;
  const int rest = length % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

Result<AddressPrefix> parseEntry(std::string_view key, const std::string& entry) {
  const size_t slash = entry.find('/');
  const std::string address = entry.substr(0, slash);
  AddressPrefix prefix;
  if (inet_pton(AF_INET, address.c_str(), prefix.network.data()) == 1) {
    prefix.length = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), prefix.network.data()) == 1) {
    prefix.ipv6 = true;
    prefix.length = 128;
  } else {
    return entryError(key, entry, "is not an IPv4 or IPv6 address or prefix");
  }
  if (slash != std::string::npos) {
    const std::string_view digits = std::string_view(entry).substr(slash + 1);
    const int bits = prefix.length;
    const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix.length);
    if (digits.empty() || failed != std::errc() || end != digits.data() + digits.size() || prefix.length < 0 ||
        prefix.length > bits)
      return entryError(key, entry, "has a prefix length that is not a number from 0 to " + std::to_string(bits));
  }
  const std::array<uint8_t, 16> zero{};
  for (int bit = prefix.length; bit < (prefix.ipv6 ? 128 : 32); ++bit) {
    if ((prefix.network[bit / 8] >> (7 - bit % 8)) & 1)
      return entryError(key, entry, "has address bits set beyond its prefix length");
  }
  if (prefix.ipv6 && prefix.length >= 96 && isV4Mapped(prefix.network)) {
    std::copy_n(prefix.network.begin() + 12, 4, prefix.network.begin());
    std::copy_n(zero.begin(), 12, prefix.network.begin() + 4);
    prefix.ipv6 = false;
    prefix.length -= 96;
  }
  return prefix;
}

}  // namespace

Result<std::vector<AddressPrefix>> parseAddressPrefixes(const List<std::string>& texts, std::string_view key) {
  std::vector<AddressPrefix> prefixes;
  if (!texts) return prefixes;
  if (texts->empty())
    return Error{"\"" + std::string(key) + "\" is empty: name the balancers that may send a PROXY header"};
  for (const std::string& entry : *texts) {
    Result<AddressPrefix> prefix = parseEntry(key, entry);
    if (!prefix) return prefix.error();
    prefixes.push_back(prefix.value());
  }
  return prefixes;
}

bool prefixesContain(const std::vector<AddressPrefix>& prefixes, std::span<const uint8_t> address) {
  const bool mapped = isV4Mapped(address);
  const bool ipv6 = address.size() == 16 && !mapped;
  const uint8_t* bytes = mapped ? address.data() + 12 : address.data();
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const AddressPrefix& prefix) {
    return prefix.ipv6 == ipv6 && samePrefix(prefix.network.data(), bytes, prefix.length);
  });
}

}  // namespace ferrygate
