// SPDX-License-Identifier: BSD-2-Clause
#include "display/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/render_forms.h"

namespace ferrygate {
namespace {

// One coloured piece: the SGR sequence, the text and the reset.
std::string sgr(const std::string& colour, const std::string& text) {
  return "\x1b[" + colour + "m" + text + "\x1b[0m";
}
// A key part with its ": " under one reset, as key lines open.
std::string key(const std::string& part) { return "\x1b[34m" + part + "\x1b[31;1m: \x1b[0m"; }
std::string comma(const std::string& c = ",") { return sgr("31;1", c) + "\n"; }

struct Case {
  std::string name;
  std::string in;
  std::string coloured;  // without the final extra line feed
  std::string plain;
  int width = 120;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void expectRendered(const Case& c) {
  EXPECT_EQ(ColorJSON(c.in, "", c.width), c.coloured + "\n") << c.name;
  EXPECT_EQ(PlainJSON(c.in, c.width), c.plain) << c.name;
}

class Rendered : public ::testing::TestWithParam<Case> {};

TEST_P(Rendered, ColouredAndPlain) { expectRendered(GetParam()); }

TEST(Render, SpecimenLineOfAKeyWithANumber) {
  EXPECT_EQ(ColorJSON("    \"port\": 443,", "", 120),
            "\x1b[34m    \"port\"\x1b[31;1m: \x1b[0m\x1b[38;5;205m443\x1b[0m\x1b[31;1m,\x1b[0m\n\n");
  EXPECT_EQ(ColorJSON("    \"port\": 443,", "1;33", 120),
            "\x1b[1;33m    \"port\"\x1b[31;1m: \x1b[0m\x1b[38;5;205m443\x1b[0m\x1b[31;1m,\x1b[0m\n\n");
}

const Case kLineClasses[] = {
    {"comment with slashes", "  // note: x", sgr("37", "  // note: x") + "\n", "  // note: x\n"},
    {"comment with a hash", "# hash", sgr("37", "# hash") + "\n", "# hash\n"},
    {"lone brackets", "{\n  [\n  ]\n}",
     sgr("35;1", "{") + "\n" + sgr("35;1", "  [") + "\n" + sgr("35;1", "  ]") + "\n" + sgr("35;1", "}") + "\n",
     "{\n  [\n  ]\n}\n"},
    {"closing with comma", "    },\n  ],", "\x1b[35;1m    }\x1b[31;1m,\x1b[0m\n\x1b[35;1m  ]\x1b[31;1m,\x1b[0m\n",
     "    },\n  ],\n"},
    {"closing with comma and blanks after it", "  },  ", "\x1b[35;1m  }, \x1b[31;1m,\x1b[0m\n", "  },  \n"},
    {"true", "  \"tls\": true,", key("  \"tls\"") + sgr("32", "true") + comma(), "  \"tls\": true,\n"},
    {"false last", "  \"tls\": false", key("  \"tls\"") + sgr("32", "false") + comma(""), "  \"tls\": false\n"},
    {"null", "  \"certs\": null,", key("  \"certs\"") + sgr("38;5;209", "null") + comma(), "  \"certs\": null,\n"},
    {"string", "  \"user\": \"nobody\",", key("  \"user\"") + sgr("38;5;33", "\"nobody\"") + comma(),
     "  \"user\": \"nobody\",\n"},
    {"empty list", "  \"ca\": [],", key("  \"ca\"") + sgr("35;1", "[]") + comma(), "  \"ca\": [],\n"},
    {"empty object", "  \"x\": {}", key("  \"x\"") + sgr("35;1", "{}") + comma(""), "  \"x\": {}\n"},
    {"object opens", "  \"listen\": {", key("  \"listen\"") + sgr("35;1", "{") + "\n", "  \"listen\": {\n"},
    {"number and other", "  \"n\": -1.5e3,\n  \"w\": what",
     key("  \"n\"") + sgr("38;5;205", "-1.5e3") + comma() + key("  \"w\"") + sgr("38;5;205", "what") + comma(""),
     "  \"n\": -1.5e3,\n  \"w\": what\n"},
    {"no separator keeps indentation", "    42,", sgr("38;5;205", "    42") + comma(), "    42,\n"},
    {"string without separator", "  \"a\"", sgr("38;5;33", "  \"a\"") + comma(""), "  \"a\"\n"},
    {"key split at first separator", "  \"k\": \"a: b\"", key("  \"k\"") + sgr("38;5;33", "\"a: b\"") + comma(""),
     "  \"k\": \"a: b\"\n"},
};

INSTANTIATE_TEST_SUITE_P(EachLineClass, Rendered, ::testing::ValuesIn(kLineClasses), test::ByCaseName());

TEST(Render, EmptyText) {
  EXPECT_EQ(PlainJSON("", 120), "\n");
  EXPECT_EQ(ColorJSON("", "", 120), "\x1b[38;5;205m\x1b[0m\x1b[31;1m\x1b[0m\n\n");
}

TEST(Render, ArrayOfStringsEndsArrayModeAtTheElementWithoutComma) {
  const std::string in =
      "    \"ca\": [\n"
      "        \"a.pem\",\n"
      "        \"b.pem\"\n"
      "    ],\n"
      "    \"n\": 1";
  expectRendered({"strings", in,
                  key("    \"ca\"") + sgr("35;1", "[") + "\n" + sgr("38;5;33", "        \"a.pem\"") + comma() +
                      sgr("38;5;33", "        \"b.pem\"") + comma("") + "\x1b[35;1m    ]\x1b[31;1m,\x1b[0m\n" +
                      key("    \"n\"") + sgr("38;5;205", "1") + comma(""),
                  in + "\n"});
}

TEST(Render, ArrayElementsAreTakenWhateverTheyHold) {
  // In array mode comments, brackets and key-like lines are elements; "true" keeps its indentation and so
  // falls into the last class, while a line starting with a quote is a string.
  const std::string in =
      "  \"a\": [\n"
      "    true,\n"
      "    // c,\n"
      "    ],\n"
      "    \"k\": 1,\n"
      "    null\n"
      "  ]";
  expectRendered({"mixed", in,
                  key("  \"a\"") + sgr("35;1", "[") + "\n" + sgr("38;5;205", "    true") + comma() +
                      sgr("38;5;205", "    // c") + comma() + sgr("38;5;205", "    ]") + comma() +
                      sgr("38;5;33", "    \"k\": 1") + comma() + sgr("38;5;205", "    null") + comma("") +
                      sgr("35;1", "  ]") + "\n",
                  in + "\n"});
}

TEST(Render, ArrayOfObjects) {
  const std::string in =
      "{\n"
      "    \"tunnels\": [\n"
      "        {\n"
      "            \"port\": 1\n"
      "        },\n"
      "        {\n"
      "            \"ca\": []\n"
      "        }\n"
      "    ]\n"
      "}";
  const std::string closeComma = "\x1b[35;1m        }\x1b[31;1m,\x1b[0m\n";
  expectRendered({"objects", in,
                  sgr("35;1", "{") + "\n" + key("    \"tunnels\"") + sgr("35;1", "[") + "\n" +
                      sgr("35;1", "        {") + comma("") + key("            \"port\"") + sgr("38;5;205", "1") +
                      comma("") + closeComma + sgr("35;1", "        {") + "\n" + key("            \"ca\"") +
                      sgr("35;1", "[]") + comma("") + sgr("35;1", "        }") + "\n" + sgr("35;1", "    ]") + "\n" +
                      sgr("35;1", "}") + "\n",
                  in + "\n"});
}

TEST(Render, StringWithLineFeedEscapesSpansLines) {
  // Key part of 12 bytes: continuation lines start with 15 blanks, just after the opening quote.
  const std::string in = "        \"ab\": \"a\\nb\\nc\",";
  const std::string blanks(15, ' ');
  expectRendered({"three lines", in,
                  key("        \"ab\"") + sgr("38;5;33", "\"a") + "\n" + blanks + sgr("38;5;33", "b") + "\n" + blanks +
                      sgr("38;5;33", "c\"") + comma(),
                  "        \"ab\": \"a\n" + blanks + "b\n" + blanks + "c\",\n"});
  // Pieces are decoded one by one; an array element aligns by its own indentation.
  expectRendered({"element", "  \"a\": [\n    \"x\\u003c\\ny\"\n  ]",
                  key("  \"a\"") + sgr("35;1", "[") + "\n" + sgr("38;5;33", "    \"x<") + "\n" + std::string(5, ' ') +
                      sgr("38;5;33", "y\"") + comma("") + sgr("35;1", "  ]") + "\n",
                  "  \"a\": [\n    \"x<\n     y\"\n  ]\n"});
}

// Key part of 16 bytes (indent 18), width 120: 100 bytes, then 19 blanks and 99 bytes, then the rest.
const std::string kKeyPart = "            \"kk\"";
const std::string kLongValue = "\"" + std::string(248, 'x') + "\"";
const std::string kWrapped = kLongValue.substr(0, 100) + " \n" + std::string(19, ' ') + kLongValue.substr(100, 99) +
                             " \n" + std::string(19, ' ') + kLongValue.substr(199);
const std::string kExact = "\"" + std::string(98, 'y') + "\"";  // exactly the first room

class LongStringsWrapAtByteCounts : public ::testing::TestWithParam<Case> {};

TEST_P(LongStringsWrapAtByteCounts, Case) {
  ASSERT_EQ(kKeyPart.size(), 16u);
  ASSERT_EQ(kLongValue.substr(199).size(), 51u);
  expectRendered(GetParam());
}

const Case kLongStrings[] = {
    {"250 bytes", kKeyPart + ": " + kLongValue + ",", key(kKeyPart) + sgr("38;5;33", kWrapped) + comma(),
     kKeyPart + ": " + kWrapped + ",\n"},
    {"room exactly full", kKeyPart + ": " + kExact, key(kKeyPart) + sgr("38;5;33", kExact) + comma(""),
     kKeyPart + ": " + kExact + "\n"},
    {"one byte over", kKeyPart + ": " + kExact + "z",
     key(kKeyPart) + sgr("38;5;33", kExact + " \n" + std::string(19, ' ') + "z") + comma(""),
     kKeyPart + ": " + kExact + " \n" + std::string(19, ' ') + "z\n"},
    {"width 0", kKeyPart + ": " + kLongValue, key(kKeyPart) + sgr("38;5;33", kLongValue) + comma(""),
     kKeyPart + ": " + kLongValue + "\n", 0},
};

INSTANTIATE_TEST_SUITE_P(Render, LongStringsWrapAtByteCounts, ::testing::ValuesIn(kLongStrings), test::ByCaseName());

TEST(Render, WrappingCutsInsideMultiByteCharacters) {
  // "é" is two bytes; a room of 3 after a quote cuts the second one in half.
  EXPECT_EQ(multiLines("\"\xc3\xa9\xc3\xa9", 0, 5, ""), "\"\xc3\xa9 \n \xc3\xa9");
  EXPECT_EQ(multiLines("\"\xc3\xa9\xc3\xa9", 1, 5, ""), "\"\xc3 \n  \xa9 \n  \xc3 \n  \xa9");
}

struct MultiCase {
  std::string text;
  int indent, width;
  std::string mark, out;
};

void PrintTo(const MultiCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text) << " indent " << c.indent << " width " << c.width;
}

class MultiLinesTable : public ::testing::TestWithParam<MultiCase> {};

TEST_P(MultiLinesTable, Case) {
  const MultiCase& c = GetParam();
  EXPECT_EQ(multiLines(c.text, c.indent, c.width, c.mark), c.out) << c.text << " " << c.indent << " " << c.width;
}

const MultiCase kMultiCases[] = {
    {"abcdef", 0, 0, "", "abcdef"},
    {"abc\ndef", 0, 0, "", "abc\ndef"},
    {"", 4, 10, "", ""},
    // First room 10-0-2 = 8, later room 10-0-3 = 7 after one blank.
    {"0123456789abcdefghij", 0, 10, "", "01234567 \n 89abcde \n fghij"},
    {"0123456789abcdefghij", 0, 10, "\\", "01234567 \\\n 89abcde \\\n fghij"},
    // A real line feed comes back as its escape and ends the piece.
    {"ab\ncd", 0, 10, "", "ab\\n \n cd"},
    {"ab\n", 0, 10, "", "ab\\n \n "},
    // Short indent is at most half the width: indent 30, width 20 -> first room 0, prefix 11, later room 7.
    {"abcdefghij", 30, 20, "", " \n           abcdefg \n           hij"},
    // Rooms below their bounds: a later room below 1 counts as 1, a negative width gives no prefix.
    {"abc", 0, 2, "", " \n a \n b \n c"},
    {"ab", 3, -5, "", " \na \nb"},
    {"ab", -100, 4, "", "ab"},
};

INSTANTIATE_TEST_SUITE_P(Render, MultiLinesTable, ::testing::ValuesIn(kMultiCases),
                         [](const ::testing::TestParamInfo<MultiCase>& p) {
                           return test::caseName(p.index, p.param.text);
                         });

TEST(Render, MultiLinesEndsForExtremeArguments) {
  const std::string text(50, 'q');
  for (int indent : {INT_MIN, -1, 0, 1, 1000, INT_MAX}) {
    for (int width : {INT_MIN, -3, -1, 1, 2, 3, 7}) {
      const std::string out = multiLines(text, indent, width, "");
      std::string kept;
      for (const char ch : out) {
        if (ch == 'q') kept += ch;
      }
      EXPECT_EQ(kept, text) << indent << " " << width;
    }
  }
}

// Found by fuzzing: with the value's column past a huge width, every chunk goes on a continuation line
// indented by up to half the width, so the output grows with the width (INT_MAX would ask for 1 GiB of
// blanks) but never beyond the text and one indent per chunk.
TEST(Render, MultiLinesOutputStaysWithinTextAndIndentsForHugeArguments) {
  const std::string text(3000, 'q');
  for (int indent : {INT_MAX, INT_MAX - 1, 1 << 20}) {
    const int width = 1 << 20;
    const std::string out = multiLines(text, indent, width, "\\");
    EXPECT_EQ(std::count(out.begin(), out.end(), 'q'), 3000);
    EXPECT_LE(out.size(), text.size() + 2 * (static_cast<size_t>(width) / 2 + 8));
  }
}

struct EscCase {
  std::string in, out;
};

void PrintTo(const EscCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.in); }

class DecodeEscapeText : public ::testing::TestWithParam<EscCase> {};

TEST_P(DecodeEscapeText, Case) { EXPECT_EQ(decodeEscapeText(GetParam().in), GetParam().out) << GetParam().in; }

const EscCase kEscCases[] = {
    {"\"a\\u0026b\"", "\"a&b\""},
    {"\\u003cx\\u003e", "<x>"},
    {"\\\\u003c", "\\<"},                                  // an escaped backslash before u003c still shows "<"
    {"\\u0026u003c", "&u003c"},                            // replaced text is not scanned again
    {"\\u0027 \\u00 \\n \\\"", "\\u0027 \\u00 \\n \\\""},  // other escapes stay
    {"\\u003", "\\u003"},
    {"\\U003c", "\\U003c"},
    {"", ""},
};

INSTANTIATE_TEST_SUITE_P(Render, DecodeEscapeText, ::testing::ValuesIn(kEscCases),
                         [](const ::testing::TestParamInfo<EscCase>& p) {
                           return test::caseName(p.index, p.param.in);
                         });

TEST(Render, DecodedEscapesInAValue) {
  expectRendered({"escapes in a value", "  \"c\": \"a\\u003cb\\u0026\\\\u003e\"",
                  key("  \"c\"") + sgr("38;5;33", "\"a<b&\\>\"") + comma(""), "  \"c\": \"a<b&\\>\"\n"});
}

TEST(Render, PlainIsTheInputWithALineFeedPerLine) {
  const std::string in =
      "{\n    \"user\": \"\",\n    \"tunnels\": [\n        {\n            \"listen\": {\n                \"port\": 8,\n"
      "                \"ca\": [\n                    \"c.pem\"\n                ]\n            }\n        }\n    ]\n}";
  EXPECT_EQ(PlainJSON(in, 120), in + "\n");
}

// Any text, not just the writer's layout: both renderers end, and the coloured form without its colour
// sequences and its final line feed is the plain form. The one exception is a closing bracket with comma
// followed by blanks (the coloured form shows the last blank as the comma), so such texts are skipped.
TEST(Render, ColouredLessSequencesIsPlainForAnyText) {
  const char* fragments[] = {" ",  "    ", "\"k\"",   ": ",   "[",  "]", "{", "}",        ",",  "true", "null",
                             "\"", "\\n",  "\\u003c", "\\\\", "//", "#", "x", "\xc3\xa9", "\n", "[]"};
  std::mt19937 random(8);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int pieces = static_cast<int>(random() % 40);
    for (int i = 0; i < pieces; ++i) text += fragments[random() % std::size(fragments)];
    if (test::hasClosingCommaWithBlanksAfter(text)) continue;
    for (const int width : {0, 1, 3, 20, 120}) {
      std::string stripped = test::withoutColour(ColorJSON(text, "", width)).value_or("");
      ASSERT_TRUE(stripped.ends_with('\n'));
      stripped.pop_back();
      ASSERT_EQ(stripped, PlainJSON(text, width)) << text << " width " << width;
    }
  }
}

}  // namespace
}  // namespace ferrygate
