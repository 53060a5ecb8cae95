// SPDX-License-Identifier: BSD-2-Clause
// The logfmt form of the connection log's fields and its time stamps.
#include "observe/connection_log.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace ferrygate {
namespace {

// `value` is a std::string so that a row can hold any byte, while `written` is the text expected
// straight after `key=`, quotes included.
struct FieldCase {
  const char* name;
  std::string value;
  const char* written;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name on a failure
// instead of dumping the struct's bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class LogfmtFields : public testing::TestWithParam<FieldCase> {};

TEST_P(LogfmtFields, Case) {
  // The line already holds a field, so the expected text includes the blank that appendField puts
  // between fields.
  std::string line = "ts=1";
  appendField(line, "key", GetParam().value);
  EXPECT_EQ(line, std::string("ts=1 key=") + GetParam().written);
}

// A blank, an equals sign, a quote, a backslash or a control byte brings on the quotes: the three
// characters a\b become six. UTF-8 bytes stay bare.
INSTANTIATE_TEST_SUITE_P(Table, LogfmtFields,
                         testing::Values(FieldCase{"Bare", "TLSv1.3", "TLSv1.3"}, FieldCase{"Empty", "", "\"\""},
                                         FieldCase{"Blank", "<a:1 -> b:2>", "\"<a:1 -> b:2>\""},
                                         FieldCase{"Equals", "CN=client,O=x", "\"CN=client,O=x\""},
                                         FieldCase{"Quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
                                         FieldCase{"Backslash", "a\\b", "\"a\\\\b\""},
                                         FieldCase{"LineBreaks", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
                                         FieldCase{"ControlBytes", std::string("a\x01\x7f", 3), "\"a\\u0001\\u007f\""},
                                         FieldCase{"Utf8StaysAsItIs", "caf\xc3\xa9", "caf\xc3\xa9"}),
                         test::ByCaseName());

TEST(LogfmtFields, TheFirstFieldHasNoBlankBefore) {
  std::string line;
  appendField(line, "ts", "x");
  EXPECT_EQ(line, "ts=x");
}

TEST(Rfc3339Millis, IsUtcWithMilliseconds) {
  using namespace std::chrono;
  // The seven milliseconds must come out padded, as .007; the int64_t factor keeps the product out
  // of 32-bit arithmetic.
  const system_clock::time_point time{milliseconds(int64_t{1767323045} * 1000 + 7)};
  EXPECT_EQ(rfc3339Millis(time), "2026-01-02T03:04:05.007Z");
  EXPECT_EQ(rfc3339Millis(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace ferrygate
