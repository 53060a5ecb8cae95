// SPDX-License-Identifier: BSD-2-Clause
#include "observe/exposition.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace ferrygate {
namespace {

// `value` is the raw label value and `written` its escaped form, without the surrounding quotes,
// which sample() adds.
struct EscapeCase {
  std::string name;
  std::string value;
  std::string written;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, Case) { EXPECT_EQ(escapeLabelValue(GetParam().value), GetParam().written); }

// Only the quote, the backslash and the line feed change. A backslash followed by n becomes three
// characters, so a reader can't mistake it for an escaped line feed.
const EscapeCase kEscapeCases[] = {
    {"plain tunnel label", "<127.0.0.1:8443 -> 10.0.0.2:80>", "<127.0.0.1:8443 -> 10.0.0.2:80>"},
    {"quote", "a\"b", "a\\\"b"},
    {"backslash", "C:\\certs\\a.pem", "C:\\\\certs\\\\a.pem"},
    {"line feed", "a\nb", "a\\nb"},
    {"backslash before n stays two characters", "\\n", "\\\\n"},
    {"utf8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Exposition, EscapeTable, ::testing::ValuesIn(kEscapeCases), test::ByCaseName());

TEST(Exposition, FamilyAndSamples) {
  ExpositionText text;
  text.family("x_total", "counter", "Things,\nand \\ more.");
  // The largest uint64_t must keep all its digits; passed through a double it would be rounded to
  // 18446744073709551616.
  text.sample("x_total", {{"tunnel", "<a \"q\">"}, {"side", "listen"}}, uint64_t{18446744073709551615u});
  text.sample("x_total", {}, uint64_t{0});
  text.sample("y", {{"le", "+Inf"}}, 0.25);
  // A large whole double is written in plain digits, with neither exponent nor fraction.
  text.sample("y", {}, 1766333000.0);
  EXPECT_EQ(text.text(),
            "# HELP x_total Things,\\nand \\\\ more.\n"
            "# TYPE x_total counter\n"
            "x_total{tunnel=\"<a \\\"q\\\">\",side=\"listen\"} 18446744073709551615\n"
            "x_total 0\n"
            "y{le=\"+Inf\"} 0.25\n"
            "y 1766333000\n");
}

TEST(Exposition, NumberText) {
  EXPECT_EQ(numberText(0.005), "0.005");
  EXPECT_EQ(numberText(10), "10");
  // Dividing by zero gives infinity here, which must be spelled +Inf, the same text as the last
  // bucket's `le` label.
  EXPECT_EQ(numberText(1.0 / 0.0), "+Inf");
}

}  // namespace
}  // namespace ferrygate
