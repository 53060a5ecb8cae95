// SPDX-License-Identifier: BSD-2-Clause
#include "config/address_prefixes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"

namespace ferrygate {
namespace {

// Checks whether a peer's address falls within a list of prefixes. A row's prefix texts are
// parsed, its address is turned into the raw bytes a socket would give, and prefixesContain judges
// the two together. IPv4 addresses mapped into IPv6 count as IPv4, both as an entry and as a peer.
struct PrefixCase {
  const char* name;
  std::vector<std::string> prefixes;
  std::string address;  // a peer's address as the socket gives it
  bool contained;
};

std::vector<uint8_t> addressBytes(const std::string& text) {
  std::vector<uint8_t> bytes(16);
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) bytes.resize(4);
  else EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), bytes.data()), 1) << text;
  return bytes;
}

class AddressPrefixes : public testing::TestWithParam<PrefixCase> {};

TEST_P(AddressPrefixes, Contain) {
  const Result<std::vector<AddressPrefix>> prefixes =
      parseAddressPrefixes(std::vector<std::string>(GetParam().prefixes), "accept-proxy-from");
  ASSERT_TRUE(prefixes) << prefixes.error().text;
  EXPECT_EQ(prefixesContain(prefixes.value(), addressBytes(GetParam().address)), GetParam().contained);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressPrefixes,
    testing::Values(PrefixCase{"V4InNetwork", {"10.0.0.0/8"}, "10.255.1.2", true},
                    PrefixCase{"V4OutsideNetwork", {"10.0.0.0/8"}, "11.0.0.1", false},
                    PrefixCase{"V4InsideAPartByte", {"192.0.2.128/25"}, "192.0.2.200", true},
                    PrefixCase{"V4OutsideAPartByte", {"192.0.2.128/25"}, "192.0.2.127", false},
                    PrefixCase{"V4BareAddressIsExact", {"127.0.0.1"}, "127.0.0.2", false},
                    PrefixCase{"V4AnyOfSeveral", {"::1", "127.0.0.2"}, "127.0.0.2", true},
                    PrefixCase{"V4Everything", {"0.0.0.0/0"}, "203.0.113.9", true},
                    PrefixCase{"MappedPeerMatchesV4Entry", {"127.0.0.0/8"}, "::ffff:127.0.0.2", true},
                    PrefixCase{"MappedEntryMatchesV4Peer", {"::ffff:192.0.2.0/120"}, "192.0.2.9", true},
                    PrefixCase{"V6EntryNeverMatchesV4", {"::/0"}, "::ffff:127.0.0.1", false},
                    PrefixCase{"V4EntryNeverMatchesV6", {"0.0.0.0/0"}, "::1", false},
                    PrefixCase{"V6InPrefix", {"2001:db8::/32"}, "2001:db8:ffff::1", true},
                    PrefixCase{"V6OutsidePrefix", {"2001:db8::/32"}, "2001:db9::1", false},
                    PrefixCase{"V6BareAddressIsExact", {"::1"}, "::2", false}),
    test::ByCaseName());

}  // namespace
}  // namespace ferrygate
