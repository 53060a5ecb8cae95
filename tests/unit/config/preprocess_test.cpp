#include "config/preprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "config/json_writer.h"
#include "config/lookup.h"
#include "support/process.h"

namespace ferrygate {
namespace {

const std::string kPath = "/etc/x/tunnels.json";  // never read: only include lines touch the file system

// The preprocessed text, or "error: " and the error's text.
std::string outcome(const Result<std::string>& result) {
  return result ? result.value() : "error: " + result.error().text;
}

std::string preprocessFile(const std::string& path) { return outcome(PreprocessJson(test::ReadFile(path), path)); }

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

TEST(CheckJsonError, TestsTheFirstByteAgainstTheEndOfThePreviousText) {
  struct Case {
    std::string previous, line, error;  // error: empty when the line passes
  } cases[] = {
      // left delimiters
      {"", "{", ""}, {"[1,", "{", ""}, {"\"a\":", "  [", ""}, {"[", "[", ""},
      {"{", "{", kLeft}, {"\"a\"", "[", kLeft}, {"1", "{", kLeft}, {"}", "  {", kLeft},
      // quotation mark
      {"", "\"a\"", ""}, {"1,", "\"a\"", ""}, {"\"k\": ", "\"v\"", ""}, {"[", "\"", ""}, {"{ \t", "\"k\"", ""},
      {"\"a\": \"x\"", "\"b\": 1", kQuote}, {"}", "\"", kQuote}, {"true", "\"", kQuote},
      // colon
      {"\"k\"", ": 1", ""}, {"\"k\" \r\n", ":", ""},
      {"", ":", kColon}, {" \t ", ": 1", kColon}, {"{", ":", kColon}, {"k", ":", kColon},
      // comma
      {"", ",", ""}, {"7", ",", ""}, {"\"s\"", ",", ""}, {"]", ",", ""}, {"}", ", 1", ""},
      {"[ true", ",", ""}, {"  FALSE", ",", ""}, {"xnull", ",", ""}, {"\"a\": NuLl \t", ",", ""},
      {"true", ",", kComma}, {"  TrUe  ", ",", kComma}, {"\xe3\x80\x80true", ",", kComma}, {"null", ",", kComma},
      {"\xe3\x80\x81true", ",", ""},  // an ideographic comma is not white space
      {",", ",", kComma}, {"{", ",", kComma}, {":", ",", kComma}, {"nul", ",", kComma}, {"[tru", ",", kComma},
      // right delimiters
      {"", "}", ""}, {"0", "]", ""}, {"\"x\"", "}", ""}, {"[", "]", ""}, {"]", "]", ""}, {"{", "}", ""},
      {"}", "}", ""}, {"\"a\": null", "}", ""}, {"\"a\": true", "}", ""}, {"\"a\": FALSE", "}", ""},
      {"1,", "}", kRight}, {"[1,", "]", kRight}, {"\"a\":", "}", kRight}, {"true", "]", kRight},
      {"x", "}", kRight}, {std::string("\0", 1), "}", kRight},
      // any other first byte, and lines that are empty when trimmed
      {"{", "1", ""}, {":", "true", ""}, {"", "x", ""}, {":", "", ""}, {":", " \t\xe3\x80\x80", ""},
  };
  for (const auto& c : cases) {
    const MaybeError err = checkJsonError(c.previous, c.line, kPath, 12);
    EXPECT_EQ(err ? err->text : "", c.error.empty() ? "" : message(c.error, 12))
        << "previous " << c.previous << " line " << c.line;
  }
}

TEST(PreprocessJson, JoinsLinesDropsCommentsAndNumbersEveryLine) {
  struct Case {
    std::string text, result;
  } cases[] = {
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
      {", 1", ", 1"}, {"]", "]"}, {"}", "}"},
      {"[1,\n]", "error: " + message(kRight, 2)},
      {"{\n{", "error: " + message(kLeft, 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(PreprocessJson(c.text, kPath)), c.result) << c.text;
}

TEST(PreprocessJson, JoinsContinuationLinesAtTheContinuationColumn) {
  const std::string indent(19, ' ');
  struct Case {
    std::string text, result;
  } cases[] = {
      // key and opened value: the column is just after the third double quote (4 + 10 + 2 + 3)
      {"{\n    \"passphrase\": \"first part \\\n" + indent + "second part \\\n" + indent + "end\",\n\"x\": 1\n}",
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
  for (const auto& c : cases) EXPECT_EQ(outcome(PreprocessJson(c.text, kPath)), c.result) << c.text;
}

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

TEST(PreprocessJson, ResolvesIncludeLines) {
  test::TempDir dir;
  const std::string base = dir.path();
  dir.write("etc/x/sub.json", "\"sub\": 1,");
  dir.write("etc/common.json", "\"common\": 2,");
  dir.write("abs/abs.json", "\"abs\": 3,");
  dir.write("abs/dir/keep", "");
  const std::string mainPath = base + "/etc/x/tunnels.json";
  struct Case {
    std::string includeLine, result;
  } cases[] = {
      {"%sub.json", "{\"sub\": 1,\"end\": 0}"},
      {"  %./sub.json//  ", "{\"sub\": 1,\"end\": 0}"},
      {"%../common.json", "{\"common\": 2,\"end\": 0}"},
      {"%" + base + "/abs/abs.json", "{\"abs\": 3,\"end\": 0}"},
      {"%" + base + "/abs/dir/", "error: " + base + "/abs/dir isn't a file"},
      {"%..", "error: " + base + "/etc isn't a file"},
      {"%", "error: " + base + "/etc/x isn't a file"},
      {"% sub.json", "error: stat " + base + "/etc/x/ sub.json: no such file or directory"},
      {"%missing/x.json", "error: stat " + base + "/etc/x/missing/x.json: no such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(PreprocessJson("{\n" + c.includeLine + "\n\"end\": 0}", mainPath)), c.result) << c.includeLine;
  }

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

TEST(PreprocessJson, TestsAroundIncludedTextAndReportsItsErrors) {
  test::TempDir dir;
  const std::string inc = dir.write("inc.json", "# head\n\"a\": 1,\n\"b\": 2\n\"c\": 3");
  const std::string open = dir.write("open.json", "\"s\": \"x \\");
  const std::string colon = dir.write("colon.json", ": 1");
  dir.write("value.json", "\"v\": 1");
  dir.write("plain.json", "\"p\": 1,");
  const std::string mainPath = dir.file("main.json");
  struct Case {
    std::string text, result;
  } cases[] = {
      // an error inside the included file names that file and its own line
      {"{\n%inc.json\n}", "error: " + message(kQuote, 4, inc)},
      // the included file starts afresh: nothing before its first line
      {"{\"k\": \"x\"\n%colon.json\n}", "error: " + message(kColon, 1, colon)},
      // the line after an include line is tested against the end of the included text, counting every line
      {"{\n# c\n\n%value.json\n\"w\": 2\n}", "error: " + message(kQuote, 5, mainPath)},
      {"{\n%plain.json\n%plain.json\n\"w\": 2\n}", "{\"p\": 1,\"p\": 1,\"w\": 2}"},
      // a continuation left open in an included file stays there
      {"{\n%open.json\n# comment\ny\"}", "{\"s\": \"xy\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(PreprocessJson(c.text, mainPath)), c.result) << c.text;
}

TEST(PreprocessJson, StopsIncludeCyclesAndRunawayNesting) {
  test::TempDir dir;
  const std::string self = dir.write("self.json", "[\n%self.json\n]");
  const std::string respelled = dir.write("respelled.json", "[\n\n%./sub/../respelled.json/\n]");
  dir.write("sub/keep", "");
  const std::string a = dir.write("a.json", "[\n%b.json\n]");
  const std::string b = dir.write("b.json", "1,\n# back\n%a.json\n");
  const std::string link = dir.file("link.json");
  ASSERT_EQ(symlink("linked.json", link.c_str()), 0);
  const std::string linked = dir.write("linked.json", "[\n%link.json\n]");
  struct Case {
    std::string path, result;
  } cases[] = {
      {self, "error: Include cycle in line 2 of file " + self + ": " + self + " is already being read"},
      {respelled, "error: Include cycle in line 3 of file " + respelled + ": " + respelled + " is already being read"},
      {a, "error: Include cycle in line 3 of file " + b + ": " + a + " is already being read"},
      {linked, "error: Include cycle in line 2 of file " + linked + ": " + link + " is already being read"},
  };
  for (const auto& c : cases) EXPECT_EQ(preprocessFile(c.path), c.result) << c.path;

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
  EXPECT_EQ(preprocessFile(dir.file("f0.json")),
            "error: Include nesting deeper than 32 in line 1 of file " + dir.file("f32.json") + ": " +
                dir.file("f33.json"));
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
                opened + "\n" + std::string(opened.find("correct"), ' ') + "battery staple\"}]\n"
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
