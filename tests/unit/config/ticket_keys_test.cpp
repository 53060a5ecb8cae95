// SPDX-License-Identifier: BSD-2-Clause
#include "config/ticket_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "support/case_name.h"

namespace ferrygate::test {
namespace {

// `length` bytes counting up from `first`, so each part of a key shows where it came from.
std::string keyBytes(size_t length, unsigned char first) {
  std::string bytes;
  // The cast keeps the low eight bits, so the count starts again at 0 after 255, as in the 300
  // bytes of LongLine.
  for (size_t i = 0; i < length; ++i) bytes += static_cast<char>(first + i);
  return bytes;
}

std::string base64(const std::string& bytes) {
  // Four characters for each group of three bytes begun, plus the NUL that EVP_EncodeBlock writes:
  // 80 bytes make 27 groups, so 109.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off: 109 becomes 108.
  out.resize(static_cast<size_t>(n));
  return out;
}

// An 80-byte key in base64 is 108 characters with one "=" at the end. The table's cuts at 106 and
// 107 rely on that length.
std::string longKey(unsigned char first) { return base64(keyBytes(80, first)); }

struct FileCase {
  const char* name;
  std::string text;
  std::vector<unsigned char> firstBytesOfNames;  // per key, newest first; empty when the file is refused
  // Read only when the list of names is empty, so accepted cases leave it out.
  const char* error = "";
};

class TicketKeyFile : public testing::TestWithParam<FileCase> {};

TEST_P(TicketKeyFile, Case) {
  const FileCase& c = GetParam();
  Result<TicketKeys> parsed = parseTicketKeys(c.text);
  if (c.firstBytesOfNames.empty()) {
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text, c.error);
    // A refused file has no value, so the checks below must not run.
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  // Must stop the case on a mismatch, since the loop indexes the parsed keys by the expected
  // count.
  ASSERT_EQ(parsed.value().keys.size(), c.firstBytesOfNames.size());
  for (size_t i = 0; i < c.firstBytesOfNames.size(); ++i)
    EXPECT_EQ(parsed.value().keys[i].name[0], c.firstBytesOfNames[i]) << "key " << i;
}

// In StrayBitsAfterTheLastByte "B" stands for 000001, and the last two of its bits belong to no
// byte, so they must be zero. In TwoKeysOfOneName the bytes 0 to 15 repeat the first key's name
// while the other 64 differ, so the name alone causes the refusal.
INSTANTIATE_TEST_SUITE_P(
    Table, TicketKeyFile,
    testing::Values(
        FileCase{"OneKey", longKey(0) + "\n", {0}}, FileCase{"NoFinalNewline", longKey(0), {0}},
        FileCase{"NewestFirstWithBlankLinesAndCrlf",
                 "\r\n" + longKey(100) + "\r\n\r\n" + longKey(0) + "\r\n  " + base64(keyBytes(48, 50)) + "  \n",
                 {100, 0, 50}},
        FileCase{"Empty", "", {}, "ticket keys: the file holds no key"},
        FileCase{"BlankLinesOnly", "\n  \n\r\n", {}, "ticket keys: the file holds no key"},
        FileCase{"NotBase64",
                 longKey(0) + "\n" + "*" + longKey(0).substr(1) + "\n",
                 {},
                 "ticket keys line 2: illegal base64 data"},
        FileCase{"UnpaddedLength", longKey(0).substr(0, 107), {}, "ticket keys line 1: illegal base64 data"},
        FileCase{"PaddingInside", "AA==" + longKey(0), {}, "ticket keys line 1: illegal base64 data"},
        FileCase{"StrayBitsAfterTheLastByte",
                 longKey(0).substr(0, 106) + "B=",
                 {},
                 "ticket keys line 1: illegal base64 data"},
        FileCase{"ShortKey", base64(keyBytes(32, 0)), {}, "ticket keys line 1: a key is 80 or 48 bytes, not 32"},
        FileCase{"KeyOneByteLong", base64(keyBytes(81, 0)), {}, "ticket keys line 1: a key is 80 or 48 bytes, not 81"},
        FileCase{"LongLine", base64(keyBytes(300, 0)), {}, "ticket keys line 1: a key is 80 or 48 bytes, not 300"},
        FileCase{"TwoKeysOfOneName",
                 longKey(0) + "\n" + base64(keyBytes(16, 0) + keyBytes(64, 7)),
                 {},
                 "ticket keys line 2: the key name is used by an earlier key"}),
    ByCaseName());

// The two layouts: 80 bytes are name, HMAC key, AES-256 key; 48 bytes are name, AES-128 key, HMAC key.
TEST(TicketKeyFile, SplitsEachLayoutIntoNameHmacAndAesKeys) {
  // Counting from 0 makes each byte of the wide key equal its offset; in the narrow key it is the
  // offset plus 100.
  Result<TicketKeys> parsed = parseTicketKeys(longKey(0) + "\n" + base64(keyBytes(48, 100)));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  const TicketKey& wide = parsed.value().keys[0];
  EXPECT_EQ(wide.keyLength, 32u);
  EXPECT_EQ(wide.name.front(), 0);
  EXPECT_EQ(wide.hmacKey.front(), 16);
  EXPECT_EQ(wide.hmacKey.back(), 47);
  EXPECT_EQ(wide.aesKey.front(), 48);
  EXPECT_EQ(wide.aesKey.back(), 79);
  const TicketKey& narrow = parsed.value().keys[1];
  EXPECT_EQ(narrow.keyLength, 16u);
  EXPECT_EQ(narrow.name.back(), 115);
  // The AES key comes first in this layout: it starts at 100 + 16 = 116 and the HMAC key at 100 +
  // 32 = 132. Reading it in the order of the wide layout would swap the two.
  EXPECT_EQ(narrow.aesKey.front(), 116);
  EXPECT_EQ(narrow.aesKey[15], 131);
  EXPECT_EQ(narrow.hmacKey.front(), 132);
  EXPECT_EQ(narrow.hmacKey[15], 147);
}

}  // namespace
}  // namespace ferrygate::test
