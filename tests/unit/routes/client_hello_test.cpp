// SPDX-License-Identifier: BSD-2-Clause
#include "routes/client_hello.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"
#include "support/client_hello_bytes.h"

namespace ferrygate {
namespace {

using namespace std::string_literals;
using test::extensionBytes;
using test::helloMessage;
using test::helloRecord;
using test::HelloShape;
using test::inRecords;

// Feeds hand-built ClientHello bytes to parseClientHello and checks the verdict, driven by two
// tables. Rows that must parse are compared on server name and offered protocols, then parsed
// again at each shorter length and with bytes appended. Rows that must be refused are compared on
// the fault given. Both row types are printed through this one template, which accepts only types
// with a `name` member, so a failing row shows its name instead of its raw bytes.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct WholeCase {
  const char* name;
  std::string bytes;
  std::string serverName;
  std::vector<std::string> alpn;
};

class HelloWhole : public testing::TestWithParam<WholeCase> {};

// A whole hello gives its name and offered protocols, however its records cut it; every shorter prefix
// asks for more, and bytes after it change nothing.
TEST_P(HelloWhole, GivesNameAndProtocols) {
  const WholeCase& c = GetParam();
  const HelloResult parsed = parseClientHello(c.bytes);
  // Stops here on a refusal, printing the fault's label, since the fields below mean nothing
  // unless the parse completed.
  ASSERT_EQ(parsed.status, HelloParse::complete) << helloFaultLabel(parsed.fault);
  EXPECT_EQ(parsed.hello.serverName, c.serverName);
  EXPECT_EQ(parsed.hello.offeredAlpn, c.alpn);
  // Size 0 is included, so empty input must also ask for more. The first wrong prefix ends the
  // test and prints its length.
  for (size_t size = 0; size < c.bytes.size(); ++size)
    ASSERT_EQ(parseClientHello(c.bytes.substr(0, size)).status, HelloParse::needMore) << size;
  // The appended bytes look like another record header whose length would be 'g','a' = 0x6761 =
  // 26465, more than a record may hold. The result stays complete only if the parser stops at the
  // end of the hello.
  EXPECT_EQ(parseClientHello(c.bytes + "\x17\x03\x03garbage"s).status, HelloParse::complete);
}

// A name keeps the case it was sent in. The 255-byte name is the longest accepted here, as the
// refused table has the 256-byte one.
INSTANTIATE_TEST_SUITE_P(
    Table, HelloWhole,
    testing::Values(
        WholeCase{"OneRecord", helloRecord({}), "a.test", {}},
        WholeCase{"WithAlpn", helloRecord({.alpn = {"h2", "http/1.1"}}), "a.test", {"h2", "http/1.1"}},
        WholeCase{"MixedCaseName", helloRecord({.serverName = "Api.Example.ORG"}), "Api.Example.ORG", {}},
        WholeCase{"ThreeRecords", inRecords(helloMessage({.alpn = {"h2"}}), 40), "a.test", {"h2"}},
        WholeCase{"RecordsOfOneByte", inRecords(helloMessage({}), 1), "a.test", {}},
        WholeCase{"NameOf255Bytes", helloRecord({.serverName = std::string(255, 'n')}), std::string(255, 'n'), {}},
        WholeCase{"LargeButWithinTheBound", helloRecord({.padding = 15000}), "a.test", {}},
        WholeCase{"UnknownExtensionsSkipped",
                  helloRecord({.moreExtensions = extensionBytes(0x7a7a, "") + extensionBytes(35, "xyz")}),
                  "a.test",
                  {}}),
    test::ByCaseName());

struct RefusedCase {
  const char* name;
  std::string bytes;
  HelloFault fault;
};

class HelloRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(HelloRefused, SaysWhy) {
  const HelloResult parsed = parseClientHello(GetParam().bytes);
  EXPECT_EQ(parsed.status, HelloParse::invalid);
  // Labels are compared instead of enum values so that a mismatch prints readable text.
  EXPECT_EQ(helloFaultLabel(parsed.fault), helloFaultLabel(GetParam().fault));
}

// A hello whose last extension is `extension`, its type and length as given.
std::string withExtension(const std::string& extension) {
  // The server name is left out because a caller may pass its own extension of type 0; two of that
  // type would be refused as a repeat, hiding the fault under test.
  return helloRecord({.serverName = std::nullopt, .moreExtensions = extension});
}

const std::string kSniOfTwoNames = extensionBytes(0, "\x00\x0e"s +
                                                         "\x00\x00\x04"
                                                         "a.te" +
                                                         "\x00\x00\x05"
                                                         "b.tes"s);

// Bytes that cannot start a TLS handshake give notTls, even from one byte, while an alert after a
// good first record is malformed. A header alone can be refused: 0x4001 is 16385, one above the
// 16384 limit. "\x00\x10\x00\xff\x00" declares 255 bytes of extension and brings one.
INSTANTIATE_TEST_SUITE_P(
    Table, HelloRefused,
    testing::Values(
        RefusedCase{"HttpRequest", "GET / HTTP/1.1\r\n", HelloFault::notTls},
        RefusedCase{"OneByteNotHandshake", "G", HelloFault::notTls},
        RefusedCase{"AlertRecord", "\x15\x03\x01\x00\x02\x02\x28"s, HelloFault::notTls},
        RefusedCase{"SslV2Hello", "\x80\x2e\x01\x00\x02"s, HelloFault::notTls},
        RefusedCase{"RecordVersionNotThree", "\x16\x02\x00\x00\x05"s, HelloFault::notTls},
        RefusedCase{"EmptyRecord", "\x16\x03\x01\x00\x00"s, HelloFault::malformed},
        RefusedCase{"RecordOverTheLimit", "\x16\x03\x01\x40\x01"s, HelloFault::malformed},
        RefusedCase{"NotAClientHello", inRecords("\x02\x00\x00\x04zzzz"s), HelloFault::malformed},
        RefusedCase{"AlertAfterTheFirstRecord",
                    inRecords(helloMessage({}).substr(0, 10)) + "\x15\x03\x01\x00\x02\x02\x28"s, HelloFault::malformed},
        RefusedCase{"ExtensionLongerThanTheHello", withExtension("\x00\x10\x00\xff\x00"s), HelloFault::malformed},
        RefusedCase{"RepeatedExtension",
                    helloRecord({.moreExtensions = extensionBytes(35, "") + extensionBytes(35, "")}),
                    HelloFault::malformed},
        RefusedCase{"SniListShorterThanItsExtension", withExtension(extensionBytes(0, "\x00\x01\x00\x00"s)),
                    HelloFault::malformed},
        RefusedCase{"SniTwoHostNames", withExtension(kSniOfTwoNames), HelloFault::malformed},
        RefusedCase{"AlpnEmptyProtocol", helloRecord({.moreExtensions = extensionBytes(16, "\x00\x01\x00"s)}),
                    HelloFault::malformed},
        RefusedCase{"NoServerName", helloRecord({.serverName = std::nullopt}), HelloFault::noSni},
        RefusedCase{"EmptyServerName", helloRecord({.serverName = ""}), HelloFault::badSni},
        RefusedCase{"ServerNameOf256Bytes", helloRecord({.serverName = std::string(256, 'n')}), HelloFault::badSni},
        RefusedCase{"ServerNameWithNul", helloRecord({.serverName = "a.test\0.evil"s}), HelloFault::badSni},
        RefusedCase{"HelloOverTheBound", inRecords(helloMessage({.padding = 17000})), HelloFault::tooLarge},
        RefusedCase{"RecordsOverTheBound", inRecords(helloMessage({.padding = 16000}), 100), HelloFault::tooLarge}),
    test::ByCaseName());

}  // namespace
}  // namespace ferrygate
