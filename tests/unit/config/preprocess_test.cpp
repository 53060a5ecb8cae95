// SPDX-License-Identifier: BSD-2-Clause
#include "config/preprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "config/json_writer.h"
#include "config/lookup.h"
#include "support/case_name.h"
#include "support/process.h"

namespace ferrygate {
namespace {

const std::string kPath = "/etc/x/tunnels.json";  // never read: only include lines touch the file system

// The preprocessed text, or "error: " and the error's text.
std::string outcome(const Result<std::string>& result) {
  return result ? result.value() : "error: " + result.error().text;
}

std::string preprocessFile(const std::string& path) { return outcome(PreprocessJson(test::readFile(path), path)); }

std::string message(const std::string& format, int line, const std::string& path = kPath) {
  const std::string_view placeholder = "%d";
  std::string text = format;
  text.replace(text.find(placeholder), placeholder.size(), std::to_string(line));
  return text.replace(text.find("%s"), 2, path);
}

const std::string kLeft = "Invalid left delimiter ({[) in line %d of file %s";
const std::string kQuote = "Invalid quotatine mark (\") in line %d of file %s";
const std::string kColon = "Invalid colon (:) in line %d of file %s";
const std::string kComma = "Invalid comma (,) in line %d of file %s";
const std::string kRight = "Invalid right delimiter (}]) in line %d of file %s";

struct FirstByteCase {
  std::string previous, line, error;  // error: empty when the line passes
};

void PrintTo(const FirstByteCase& c, std::ostream* os) {
  *os << "previous " << ::testing::PrintToString(c.previous) << " line " << ::testing::PrintToString(c.line);
}

class TestsTheFirstByteAgainstTheEndOfThePreviousText : public ::testing::TestWithParam<FirstByteCase> {};

TEST_P(TestsTheFirstByteAgainstTheEndOfThePreviousText, Case) {
  const FirstByteCase& c = GetParam();
  const MaybeError err = checkJsonError(c.previous, c.line, kPath, 12);
  EXPECT_EQ(err ? err->text : "", c.error.empty() ? "" : message(c.error, 12))
      << "previous " << c.previous << " line " << c.line;
}

const FirstByteCase kFirstByteCases[] = {
    // left delimiters
    {"", "{", ""},
    {"[1,", "{", ""},
    {"\"a\":", "  [", ""},
    {"[", "[", ""},
    {"{", "{", kLeft},
    {"\"a\"", "[", kLeft},
    {"1", "{", kLeft},
    {"}", "  {", kLeft},
    // quotation mark
    {"", "\"a\"", ""},
    {"1,", "\"a\"", ""},
    {"\"k\": ", "\"v\"", ""},
    {"[", "\"", ""},
    {"{ \t", "\"k\"", ""},
    {"\"a\": \"x\"", "\"b\": 1", kQuote},
    {"}", "\"", kQuote},
    {"true", "\"", kQuote},
    // colon
    {"\"k\"", ": 1", ""},
    {"\"k\" \r\n", ":", ""},
    {"", ":", kColon},
    {" \t ", ": 1", kColon},
    {"{", ":", kColon},
    {"k", ":", kColon},
    // comma
    {"", ",", ""},
    {"7", ",", ""},
    {"\"s\"", ",", ""},
    {"]", ",", ""},
    {"}", ", 1", ""},
    {"[ true", ",", ""},
    {"  FALSE", ",", ""},
    {"xnull", ",", ""},
    {"\"a\": NuLl \t", ",", ""},
    {"true", ",", kComma},
    {"  TrUe  ", ",", kComma},
    {"\xe3\x80\x80true", ",", kComma},
    {"null", ",", kComma},
    {"\xe3\x80\x81true", ",", ""},  // an ideographic comma is not white space
    {",", ",", kComma},
    {"{", ",", kComma},
    {":", ",", kComma},
    {"nul", ",", kComma},
    {"[tru", ",", kComma},
    // right delimiters
    {"", "}", ""},
    {"0", "]", ""},
    {"\"x\"", "}", ""},
    {"[", "]", ""},
    {"]", "]", ""},
    {"{", "}", ""},
    {"}", "}", ""},
    {"\"a\": null", "}", ""},
    {"\"a\": true", "}", ""},
    {"\"a\": FALSE", "}", ""},
    {"1,", "}", kRight},
    {"[1,", "]", kRight},
    {"\"a\":", "}", kRight},
    {"true", "]", kRight},
    {"x", "}", kRight},
    {std::string("\0", 1), "}", kRight},
    // any other first byte, and lines that are empty when trimmed
    {"{", "1", ""},
    {":", "true", ""},
    {"", "x", ""},
    {":", "", ""},
    {":", " \t\xe3\x80\x80", ""},
};

// Named by the error expected ("colon", "quotatine", ...) or "passes".
std::string firstByteCaseName(const ::testing::TestParamInfo<FirstByteCase>& info) {
  const std::string& error = info.param.error;
  return test::caseName(info.index, error.empty() ? "passes" : error.substr(8, error.find(' ', 8) - 8));
}

INSTANTIATE_TEST_SUITE_P(CheckJsonError, TestsTheFirstByteAgainstTheEndOfThePreviousText,
                         ::testing::ValuesIn(kFirstByteCases), firstByteCaseName);

// A text and what preprocessing makes of it: the joined text, or "error: " and the error's text.
struct TextCase {
  std::string text, result;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

std::string textCaseName(const ::testing::TestParamInfo<TextCase>& info) {
  return test::caseName(info.index, info.param.text);
}

class PreprocessesText : public ::testing::TestWithParam<TextCase> {};

TEST_P(PreprocessesText, Case) {
  const TextCase& c = GetParam();
  EXPECT_EQ(outcome(PreprocessJson(c.text, kPath)), c.result) << c.text;
}

const TextCase kLineCases[] = {
    {"", ""},
    {"{\n  \"a\": 1,\n  \"b\": [true, null]  \t\n}\n", "{  \"a\": 1,  \"b\": [true, null]}"},
    {"{\n  \"a\": 1,\n  \"b\": [true, null]  \t\n}", "{  \"a\": 1,  \"b\": [true, null]}"},
    {"{\r\n  \"a\": 1\r\n}\r\n", "{  \"a\": 1}"},
    {"# comment\n  // comment\n\t# \"x\" [\n{}\n", "{}"},
    {"{\"a\": 1} # not a comment\n", "{\"a\": 1} # not a comment"},
    {"[\v\n1]", "[\v1]"},  // only space, tab, CR and LF leave the kept line
    {"{\n# c\n\n  // c\n\"a\": 1\n\"b\": 2\n}", "error: " + message(kQuote, 6)},
    {"\r\n\n[\n1\n[2]", "error: " + message(kLeft, 5)},
    {"[1]\n", "[1]"},
    {": 1", "error: " + message(kColon, 1)},
    {", 1", ", 1"},
    {"]", "]"},
    {"}", "}"},
    {"[1,\n]", "error: " + message(kRight, 2)},
    {"{\n{", "error: " + message(kLeft, 2)},
};

INSTANTIATE_TEST_SUITE_P(JoinsLinesDropsCommentsAndNumbersEveryLine, PreprocessesText, ::testing::ValuesIn(kLineCases),
                         textCaseName);

const std::string kIndent(19, ' ');

const TextCase kContinuationCases[] = {
    // key and opened value: the column is just after the third double quote (4 + 10 + 2 + 3)
    {"{\n    \"passphrase\": \"first part \\\n" + kIndent + "second part \\\n" + kIndent + "end\",\n\"x\": 1\n}",
     "{    \"passphrase\": \"first partsecond partend\",\"x\": 1}"},
    // one double quote: just after it; none: one past the piece
    {"[\"a \\\n  b \\\n  c\"]", "[\"abc\"]"},
    {"[1 \\\n   2 \\\n   ]", "[12]"},
    // text after the third quote that ends with a backslash: just after the first quote
    {"\"k\": \"v\\ \\\nXrest\"", "\"k\": \"v\\rest\""},
    // only the last blank goes with the marker; after a form feed the marker stays in the text
    {"[\"a  \\\n  b\"]", "[\"a b\"]"},
    {"[\"a \\\f\n  b\"]", "[\"a \\\fb\"]"},
    // inside an open continuation comment and include lines are text
    {"[\"a \\\n  #b \\\n  //c \\\n  %d\"]", "[\"a#b//c%d\"]"},
    // lines shorter than the column contribute nothing
    {"\"key\": \"v \\\nx", "\"key\": \"v"},
    {"\"key\": \"v \\\nab \\\n        z\"", "\"key\": \"vz\""},
    {"\"key\": \"v \\\r\n        z\"\r\n", "\"key\": \"vz\""},
    // the closing line is never tested; the first and the middle lines are
    {"[1 \\\nxxx{", "[1{"},
    {"[1 \\\n   \"a\" \\\n   ]", "error: " + message(kQuote, 2)},
    {"{\"a\": 1\n\"b\": \"x \\\n  y\"}", "error: " + message(kQuote, 2)},
    // a continuation open at the end of the text
    {"[\"a \\", "[\"a"},
};

INSTANTIATE_TEST_SUITE_P(JoinsContinuationLinesAtTheContinuationColumn, PreprocessesText,
                         ::testing::ValuesIn(kContinuationCases), textCaseName);

TEST(PreprocessJson, SurvivesGarbageAndLongLines) {
  std::mt19937 random(20261221);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 200; ++round) {
    std::string text(static_cast<size_t>(round * 37), '\0');
    for (char& c : text) c = static_cast<char>(byte(random));
    (void)PreprocessJson(text, "/nonexistent/garbage.json");  // any result or error, but no crash
  }

  std::string values;
  for (int i = 0; i < 500000; ++i) values += "1,";
  const std::string longLine = "[" + values + "1]";
  EXPECT_EQ(outcome(PreprocessJson(longLine + "\n", kPath)), longLine);
  const std::string longPiece = "[\"" + std::string(1 << 20, 'p') + " \\\n  q\"]";
  EXPECT_EQ(outcome(PreprocessJson(longPiece, kPath)).size(), (1u << 20) + 5);
}

// `text` with every "$DIR" replaced by `dir`: the cases of the include tables name files in a directory
// that exists only while the case runs.
std::string inDir(std::string text, const std::string& dir) {
  const std::string_view placeholder = "$DIR";
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + dir.size())) {
    text.replace(at, placeholder.size(), dir);
  }
  return text;
}

// A table whose cases read files of a fresh directory, written before each case: names and contents.
class InDirectory : public ::testing::TestWithParam<TextCase> {
 protected:
  explicit InDirectory(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, content] : files) dir_.write(name, content);
  }
  test::TempDir dir_;
};

// Include lines read from $DIR/etc/x/tunnels.json, between "{" and "\"end\": 0}".
class ResolvesIncludeLines : public InDirectory {
 protected:
  ResolvesIncludeLines()
      : InDirectory({{"etc/x/sub.json", "\"sub\": 1,"},
                     {"etc/common.json", "\"common\": 2,"},
                     {"abs/abs.json", "\"abs\": 3,"},
                     {"abs/dir/keep", ""}}) {}
};

TEST_P(ResolvesIncludeLines, Case) {
  const std::string includeLine = inDir(GetParam().text, dir_.path());
  EXPECT_EQ(outcome(PreprocessJson("{\n" + includeLine + "\n\"end\": 0}", dir_.file("etc/x/tunnels.json"))),
            inDir(GetParam().result, dir_.path()))
      << includeLine;
}

INSTANTIATE_TEST_SUITE_P(
    PreprocessJson, ResolvesIncludeLines,
    ::testing::Values(TextCase{"%sub.json", "{\"sub\": 1,\"end\": 0}"},
                      TextCase{"  %./sub.json//  ", "{\"sub\": 1,\"end\": 0}"},
                      TextCase{"%../common.json", "{\"common\": 2,\"end\": 0}"},
                      TextCase{"%$DIR/abs/abs.json", "{\"abs\": 3,\"end\": 0}"},
                      TextCase{"%$DIR/abs/dir/", "error: $DIR/abs/dir isn't a file"},
                      TextCase{"%..", "error: $DIR/etc isn't a file"}, TextCase{"%", "error: $DIR/etc/x isn't a file"},
                      TextCase{"% sub.json", "error: stat $DIR/etc/x/ sub.json: no such file or directory"},
                      TextCase{"%missing/x.json",
                               "error: stat $DIR/etc/x/missing/x.json: "
                               "no such file or directory"}),
    textCaseName);

TEST(PreprocessJson, ResolvesIncludeLinesOnlyToPlainFiles) {
  test::TempDir dir;
  dir.write("etc/x/keep", "");
  const std::string mainPath = dir.file("etc/x/tunnels.json");
  const Result<std::string> missing = PreprocessJson("%nothere.json", mainPath);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().errnum, ENOENT);
  EXPECT_TRUE(missing.error().isNotFound());
  // A path without a directory part resolves against the working directory.
  EXPECT_EQ(outcome(PreprocessJson("%fg-nothere.json", "main.json")),
            "error: stat fg-nothere.json: no such file or directory");

  // Neither a FIFO nor a device is read: either could block or never end.
  const std::string fifo = dir.file("etc/x/fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(outcome(PreprocessJson("%fifo", mainPath)), "error: " + fifo + " isn't a file");
  EXPECT_EQ(outcome(PreprocessJson("%/dev/zero", mainPath)), "error: /dev/zero isn't a file");

  if (geteuid() != 0) {  // root reads any file
    const std::string locked = dir.write("etc/x/locked.json", "{}");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(outcome(PreprocessJson("%locked.json", mainPath)), "error: open " + locked + ": permission denied");
  }
}

// Main texts read from $DIR/main.json beside the files they include.
class TestsAroundIncludedTextAndReportsItsErrors : public InDirectory {
 protected:
  TestsAroundIncludedTextAndReportsItsErrors()
      : InDirectory({{"inc.json", "# head\n\"a\": 1,\n\"b\": 2\n\"c\": 3"},
                     {"open.json", "\"s\": \"x \\"},
                     {"colon.json", ": 1"},
                     {"value.json", "\"v\": 1"},
                     {"plain.json", "\"p\": 1,"}}) {}
};

TEST_P(TestsAroundIncludedTextAndReportsItsErrors, Case) {
  const TextCase& c = GetParam();
  EXPECT_EQ(outcome(PreprocessJson(c.text, dir_.file("main.json"))), inDir(c.result, dir_.path())) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    PreprocessJson, TestsAroundIncludedTextAndReportsItsErrors,
    ::testing::Values(
        // an error inside the included file names that file and its own line
        TextCase{"{\n%inc.json\n}", "error: " + message(kQuote, 4, "$DIR/inc.json")},
        // the included file starts afresh: nothing before its first line
        TextCase{"{\"k\": \"x\"\n%colon.json\n}", "error: " + message(kColon, 1, "$DIR/colon.json")},
        // the line after an include line is tested against the end of the included text, counting every line
        TextCase{"{\n# c\n\n%value.json\n\"w\": 2\n}", "error: " + message(kQuote, 5, "$DIR/main.json")},
        TextCase{"{\n%plain.json\n%plain.json\n\"w\": 2\n}", "{\"p\": 1,\"p\": 1,\"w\": 2}"},
        // a continuation left open in an included file stays there
        TextCase{"{\n%open.json\n# comment\ny\"}", "{\"s\": \"xy\"}"}),
    textCaseName);

// Files that include themselves, directly, through another file or through a link; the case's text is the
// file read first.
class StopsIncludeCycles : public InDirectory {
 protected:
  StopsIncludeCycles()
      : InDirectory({{"self.json", "[\n%self.json\n]"},
                     {"respelled.json", "[\n\n%./sub/../respelled.json/\n]"},
                     {"sub/keep", ""},
                     {"a.json", "[\n%b.json\n]"},
                     {"b.json", "1,\n# back\n%a.json\n"},
                     {"linked.json", "[\n%link.json\n]"}}) {}
  void SetUp() override { ASSERT_EQ(symlink("linked.json", dir_.file("link.json").c_str()), 0); }
};

TEST_P(StopsIncludeCycles, Case) {
  const TextCase& c = GetParam();
  EXPECT_EQ(preprocessFile(dir_.file(c.text)), inDir(c.result, dir_.path())) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    PreprocessJson, StopsIncludeCycles,
    ::testing::Values(
        TextCase{"self.json",
                 "error: Include cycle in line 2 of file $DIR/self.json: $DIR/self.json is already being read"},
        TextCase{"respelled.json",
                 "error: Include cycle in line 3 of file $DIR/respelled.json: $DIR/respelled.json is "
                 "already being read"},
        TextCase{"a.json", "error: Include cycle in line 3 of file $DIR/b.json: $DIR/a.json is already being read"},
        TextCase{"linked.json",
                 "error: Include cycle in line 2 of file $DIR/linked.json: $DIR/link.json is already being read"}),
    textCaseName);

TEST(PreprocessJson, StopsRunawayNesting) {
  test::TempDir dir;
  // Files f0 .. f33, each including the next: 32 levels below the first file are fine, 33 are not.
  const auto chain = [&](int last) {
    for (int i = 0; i < last; ++i) {
      dir.write("f" + std::to_string(i) + ".json", "%f" + std::to_string(i + 1) + ".json");
    }
    dir.write("f" + std::to_string(last) + ".json", "[1]");
  };
  chain(32);
  EXPECT_EQ(preprocessFile(dir.file("f0.json")), "[1]");
  chain(33);
  EXPECT_EQ(preprocessFile(dir.file("f0.json")), "error: Include nesting deeper than 32 in line 1 of file " +
                                                     dir.file("f32.json") + ": " + dir.file("f33.json"));
}

TEST(ReadConfigFile, CommentsIncludesAndContinuationsReadLikePlainJson) {
  test::TempDir dir;
  const std::string opened = "                       \"passphrase\": \"correct horse  \\";
  dir.write("tunnels.json",
            "\"tunnels\": [\n"
            "    {\n"
            "        \"listen\": {\n"
            "            \"address\": \"127.0.0.1\", \"port\": 8443,\n"
            "            \"certs\": [{\"cert\": \"server.pem\", \"key\": \"server.key\",\n" +
                opened + "\n" + std::string(opened.find("correct"), ' ') +
                "battery staple\"}]\n"
                "        },\n"
                "        // the backend\n"
                "        \"connect\": {\"address\": \"127.0.0.1\", \"port\": 8080, \"timeout\": 5}\n"
                "    }\n"
                "]\n");
  const std::string mainPath = dir.write("main.json",
                                         "# test configuration\r\n"
                                         "{\r\n"
                                         "    \"user\": \"nobody\",\r\n"
                                         "    // the tunnels have a file of their own\r\n"
                                         "%tunnels.json\r\n"
                                         "}\r\n");
  const std::string plain =
      "{\"user\": \"nobody\", \"tunnels\": [{\"listen\": {\"address\": \"127.0.0.1\", \"port\": 8443, \"certs\": "
      "[{\"cert\": \"server.pem\", \"key\": \"server.key\", \"passphrase\": \"correct horse battery staple\"}]}, "
      "\"connect\": {\"address\": \"127.0.0.1\", \"port\": 8080, \"timeout\": 5}}]}";

  Config fromFile, fromPlain;
  const MaybeError fileErr = ReadConfigFile(fromFile, mainPath);
  ASSERT_FALSE(fileErr) << fileErr->text;
  const MaybeError plainErr = ReadConfigFile(fromPlain, dir.write("plain.json", plain));
  ASSERT_FALSE(plainErr) << plainErr->text;
  EXPECT_EQ(encodeConfig(fromFile, {}), encodeConfig(fromPlain, {}));
  ASSERT_TRUE(fromFile.Tunnels && fromFile.Tunnels->size() == 1);
  EXPECT_EQ(fromFile.Tunnels->at(0).Listen.Certs->at(0).Passphrase, "correct horse battery staple");

  // A missing included file reads as a missing configuration file.
  Config unused;
  const MaybeError missing = ReadConfigFile(unused, dir.write("broken.json", "{\n%gone.json\n}"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->isNotFound()) << missing->text;
}

}  // namespace
}  // namespace ferrygate
