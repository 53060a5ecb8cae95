// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <functional>

#include "config/json_reader.h"
#include "config/json_writer.h"
#include "support/case_name.h"

namespace ferrygate {
namespace {

// The reference points into c, so the config must outlive it. at(0) throws on an empty list, and
// an absent one is not checked for, so probes built on this belong to rows whose JSON has a
// tunnel.
const Tunnel& first(const Config& c) { return c.Tunnels->at(0); }

// Fills in the layout argument, which leaves a one-argument function that the whole probe can
// hold. The empty braces give the value-initialised layout: one line, no spaces.
std::string compact(const Config& c) { return encodeConfig(c, {}); }

// Turns a decoded Config into one string, so rows about different fields can share a table and a
// single comparison.
struct Probe {
  const char* name;
  std::function<std::string(const Config&)> get;
};
const Probe user{"user", [](const Config& c) { return c.User + "|" + c.Group; }};
const Probe listen{"listen", [](const Config& c) {
                     const TCPListen& l = first(c).Listen;
                     return l.Addr + ":" + std::to_string(l.Port);
                   }};
// Reads as address:port/timeout/tls. ":5/0/tls" is an empty address, port 5, timeout 0 and TLS on,
// so a field that was never set shows up as its default.
const Probe connect{"connect", [](const Config& c) {
                      const TCPConnect& t = first(c).Connect;
                      return t.Addr + ":" + std::to_string(t.Port) + "/" + std::to_string(t.Timeout) +
                             (t.ConnectTLS ? "/tls" : "/plain");
                    }};
const Probe keyFile{"key", [](const Config& c) { return first(c).Listen.Certs->at(0).KeyFile; }};
const Probe tunnels{"tunnels", [](const Config& c) {
                      return c.Tunnels ? std::to_string(c.Tunnels->size()) + " tunnels" : std::string("absent");
                    }};
// Ends each entry with a semicolon so that empty strings stay visible: ["a",null,"b"] gives
// "[a;;b;]", where null left an empty second entry. An empty list would give "[]", distinct from
// "absent".
const Probe listenCa{"listen.ca", [](const Config& c) {
                       const auto& ca = first(c).Listen.CACerts;
                       if (!ca) return std::string("absent");
                       std::string s = "[";
                       for (const auto& x : *ca) s += x + ";";
                       return s + "]";
                     }};
const Probe whole{"whole", compact};

struct DecodeCase {
  std::string json;
  // Held by reference, so the probe must outlive the copies of the rows that gtest keeps. The
  // namespace-scope probes above do.
  const Probe& probe;
  std::string want;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// DecodeCase. PrintToString escapes the text, which keeps rows with invalid UTF-8 readable.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.probe.name << " of " << ::testing::PrintToString(c.json);
}

class DecodesByTheFieldRules : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodesByTheFieldRules, Case) {
  const DecodeCase& c = GetParam();
  Config config;
  const MaybeError err = decodeConfig(c.json, config);
  // Has to stop the test here: after a failed decode the lists may be missing, and the probe would
  // go through them unchecked.
  ASSERT_FALSE(err) << c.json << ": " << err->text;
  EXPECT_EQ(c.probe.get(config), c.want) << c.json << " (" << c.probe.name << ")";
}

// Split literals such as "\xff" "b" are needed because a hex escape takes in every hex digit that
// follows. In the connect row with two tunnels keys, the second list decodes over the first: entry
// 0 keeps port 1 and gains address h, so the probe reads "h:1/0/plain". In "\xe2\x82x" the
// sequence lacks its third byte, so its two bytes become one U+FFFD each and x is kept.
const DecodeCase kDecodeCases[] = {
    {R"({"user":"a","group":"g"})", user, "a|g"},
    {R"({"USER":"a","Group":"g"})", user, "a|g"},
    {R"({"tunnels":[{"LISTEN":{"Address":"h","PORT":7}}]})", listen, "h:7"},
    // Unicode simple folding: the Kelvin sign folds to k, the long s to s.
    {R"({"tunnels":[{"listen":{"certs":[{"\u212Aey":"k"}]}}]})", keyFile, "k"},
    {"{\"tunnels\":[{\"listen\":{\"certs\":[{\"\xe2\x84\xaa"
     "EY\":\"k\"}]}}]}",
     keyFile, "k"},
    {"{\"tunnels\":[{\"listen\":{\"addre\xc5\xbf\xc5\xbf\":\"h\"}}]}", listen, "h:0"},
    // U+0130 has no simple folding, so it matches no "i"; the dotless i matches none either.
    {R"({"tunnels":[{"connect":{"T\u0130MEOUT":5,"port":1}}]})", connect, ":1/0/plain"},
    {R"({"tunnels":[{"connect":{"t\u0131meout":5,"TIMEOUT":6}}]})", connect, ":0/6/plain"},
    // Unknown keys are skipped with their whole value; a misspelt key leaves the field empty.
    {R"({"adress":{"x":[1,{"user":"no"}],"y":null},"user":"a"})", user, "a|"},
    {R"({"tunnels":[{"listen":{"adress":"h","port":1}}]})", listen, ":1"},
    // null keeps scalars and makes lists absent.
    {R"({"user":"a","user":null,"group":null})", user, "a|"},
    {R"({"tunnels":[{"connect":{"port":5,"port":null,"tls":true,"tls":null}}]})", connect, ":5/0/tls"},
    {R"({"tunnels":[],"tunnels":null})", tunnels, "absent"},
    {R"({"tunnels":[{"listen":{"ca":["a"],"ca":null}}]})", listenCa, "absent"},
    {R"({"tunnels":[{"listen":{"ca":["a",null,"b"]}}]})", listenCa, "[a;;b;]"},
    // Absent and empty lists differ.
    {R"({})", tunnels, "absent"},
    {R"({"tunnels":[]})", tunnels, "0 tunnels"},
    // A repeated key decodes again over the value already there.
    {R"({"user":"a","User":"b"})", user, "b|"},
    {R"({"tunnels":[{"listen":{"port":1},"listen":{"address":"h"}}]})", listen, "h:1"},
    {R"({"tunnels":[{"connect":{"port":1}},{}],"tunnels":[{"connect":{"address":"h"}}]})", connect, "h:1/0/plain"},
    {R"({"tunnels":[{},{}],"tunnels":[{}]})", tunnels, "1 tunnels"},
    {R"({"tunnels":[{"listen":{"ca":["a","b"],"ca":["c"]}}]})", listenCa, "[c;]"},
    // Integers within int64, including its bounds and -0.
    {R"({"tunnels":[{"connect":{"port":9223372036854775807,"timeout":-9223372036854775808}}]})", connect,
     ":9223372036854775807/-9223372036854775808/plain"},
    {R"({"tunnels":[{"connect":{"port":-0,"timeout":-5,"tls":false}}]})", connect, ":0/-5/plain"},
    // Invalid UTF-8: one U+FFFD per byte that does not start a valid sequence.
    {"{\"user\":\"a\xff"
     "b\",\"group\":\"\xe2\x82x\xc3\xa9\"}",
     user,
     "a\xef\xbf\xbd"
     "b|\xef\xbf\xbd\xef\xbf\xbdx\xc3\xa9"},
    {"{\"user\":\"\xed\xa0\x80\"}", user, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|"},
    {R"({"user":"\ud800x\udc00","group":"\ud83d\ude00"})", user, "\xef\xbf\xbdx\xef\xbf\xbd|\xf0\x9f\x98\x80"},
    {R"({"user":"\"\\\/\b\f\n\r\t\u0041\u00e9"})", user, "\"\\/\b\f\n\r\tA\xc3\xa9|"},
    // Top-level null leaves the record empty; white space may follow the value.
    {" null \r\n\t", whole, R"({"user":"","group":"","tunnels":null})"},
    {"{\"user\":\"a\"}\n\n", user, "a|"},
};

INSTANTIATE_TEST_SUITE_P(JsonReader, DecodesByTheFieldRules, ::testing::ValuesIn(kDecodeCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& p) {
                           // The index goes in because many rows share a probe, and gtest requires
                           // distinct test names within a suite.
                           return test::caseName(p.index, p.param.probe.name);
                         });

struct RefusalCase {
  std::string json, error;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.json); }

class RefusesWrongTypesAndSyntax : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusesWrongTypesAndSyntax, Case) {
  const RefusalCase& c = GetParam();
  Config config;
  const MaybeError err = decodeConfig(c.json, config);
  ASSERT_TRUE(err) << c.json;
  // Cuts the message to the length of the expected text before comparing, so a row can leave out
  // the position: "json: parse error" checks the first 17 characters and accepts any line and
  // column. Whatever follows the prefix goes unchecked.
  EXPECT_EQ(err->text.substr(0, c.error.size()), c.error) << c.json << ": " << err->text;
}

const RefusalCase kRefusalCases[] = {
    {"", "json: parse error at line 1, column 1"},
    {"  \n", "json: parse error at line 2, column 1"},
    {"[]", "json: cannot unmarshal array into value of type Config"},
    {"5", "json: cannot unmarshal number 5 into value of type Config"},
    {R"("x")", "json: cannot unmarshal string into value of type Config"},
    {"{} {}", "json: parse error at line 1, column 4"},
    {"\xef\xbb\xbf{}", "json: parse error at line 1, column 1"},
    {"{\"user\":\"\\\xc3\xa9\"}", "json: parse error"},
    {"{}\nx", "json: parse error at line 2, column 1"},
    {R"({"user":"a"} // note)", "json: parse error"},
    {R"({"user":"a",})", "json: parse error"},
    {"{\"user\":\"a\x01\"}", "json: parse error"},
    {R"({"user":"\x"})", "json: parse error"},
    {R"({"tunnels":[{"listen":{"port":"1"}}]})",
     "json: cannot unmarshal string into field tunnels[0].listen.port of type int64"},
    {R"({"tunnels":[{"listen":{"address":5}}]})",
     "json: cannot unmarshal number 5 into field tunnels[0].listen.address of type string"},
    {R"({"tunnels":[{},{"connect":{"port":1.0}}]})",
     "json: cannot unmarshal number 1.0 into field tunnels[1].connect.port of type int64"},
    {R"({"tunnels":[{"connect":{"timeout":1e2}}]})",
     "json: cannot unmarshal number 1e2 into field tunnels[0].connect.timeout of type int64"},
    {R"({"tunnels":[{"connect":{"port":9223372036854775808}}]})",
     "json: cannot unmarshal number 9223372036854775808 into field tunnels[0].connect.port of type int64"},
    {R"({"tunnels":[{"connect":{"port":-9223372036854775809}}]})",
     "json: cannot unmarshal number -9223372036854775809 into field tunnels[0].connect.port of type int64"},
    {R"({"tunnels":[{"connect":{"tls":"true"}}]})",
     "json: cannot unmarshal string into field tunnels[0].connect.tls of type bool"},
    {R"({"tunnels":[{"connect":{"tls":1}}]})",
     "json: cannot unmarshal number 1 into field tunnels[0].connect.tls of type bool"},
    {R"({"tunnels":[{"connect":{"port":true}}]})",
     "json: cannot unmarshal bool into field tunnels[0].connect.port of type int64"},
    {R"({"tunnels":[{"listen":[]}]})", "json: cannot unmarshal array into field tunnels[0].listen of type TCPListen"},
    {R"({"tunnels":{}})", "json: cannot unmarshal object into field tunnels of type list of Tunnel"},
    {R"({"tunnels":[5]})", "json: cannot unmarshal number 5 into field tunnels[0] of type Tunnel"},
    {R"({"tunnels":[{"listen":{"ca":["a",{}]}}]})",
     "json: cannot unmarshal object into field tunnels[0].listen.ca[1] of type string"},
    {R"({"user":["a"]})", "json: cannot unmarshal array into field user of type string"},
    // The first type error is kept, but a syntax error anywhere wins.
    {R"({"user":1,"group":2})", "json: cannot unmarshal number 1 into field user of type string"},
    {R"({"user":1,"group":})", "json: parse error"},
};

// Named by what the error says, after its common "json: " start.
INSTANTIATE_TEST_SUITE_P(JsonReader, RefusesWrongTypesAndSyntax, ::testing::ValuesIn(kRefusalCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& p) {
                           // substr throws when the text is shorter than six characters, so a new
                           // row needs at least the common start.
                           return test::caseName(p.index, std::string_view(p.param.error).substr(6));
                         });

TEST(JsonReader, DaemonFormCarriesContentsAndFileFormSkipsThem) {
  // The file form must pass over cert_pem, key_pem and ca_pem without an error, as it does unknown
  // keys. cert, custom and server-name belong to both forms.
  const std::string json = R"({"tunnels":[{"listen":{"certs":[{"cert":"c","cert_pem":"C","key_pem":"K"}],
      "ca_pem":[{"cert":"ca","cert_pem":"P"}],"custom":"x"},"connect":{"ca_pem":[],"server-name":"s"}}]})";
  Config daemonForm;
  ASSERT_FALSE(decodeConfig(json, daemonForm));
  const TCPListen& l = first(daemonForm).Listen;
  EXPECT_EQ(l.Certs->at(0).CertPem, "C");
  EXPECT_EQ(l.Certs->at(0).KeyPem, "K");
  EXPECT_EQ(l.CADatas->at(0).CertPem, "P");
  EXPECT_EQ(l.Custom, "x");
  // The "[]" in the input must give a present, empty list. Testing for presence first keeps the
  // expectation from dereferencing an absent one.
  EXPECT_TRUE(first(daemonForm).Connect.CADatas && first(daemonForm).Connect.CADatas->empty());

  file_form::Config fileForm;
  ASSERT_FALSE(decodeConfig(json, fileForm));
  EXPECT_EQ(fileForm.Tunnels->at(0).Listen.Certs->at(0).CertFile, "c");
  EXPECT_EQ(fileForm.Tunnels->at(0).Listen.Custom, "x");
  EXPECT_EQ(fileForm.Tunnels->at(0).Connect.ServerName, "s");
  // The file form checks types too: a quoted port is an error. The message itself is not compared
  // here.
  EXPECT_TRUE(decodeConfig(R"({"tunnels":[{"listen":{"port":"1"}}]})", fileForm));
}

// Every open object and array counts, the outermost object included, also inside a value that is skipped.
struct NestingCase {
  const char* name;
  // Counts the outer object that the test adds, so a depth of 512 puts 511 repeats of open inside
  // it.
  size_t depth;
  std::string_view open, close;  // one level
};
void PrintTo(const NestingCase& c, std::ostream* os) { *os << c.name; }  // the case name in ctest's list

class JsonNesting : public testing::TestWithParam<NestingCase> {};

TEST_P(JsonNesting, AtMost512LevelsAreDecoded) {
  const NestingCase& c = GetParam();
  std::string deep;
  for (size_t i = 1; i < c.depth; ++i) deep += c.open;
  // A value at the centre makes the text valid JSON, so the depth is the one possible reason for a
  // refusal.
  deep += "0";
  for (size_t i = 1; i < c.depth; ++i) deep += c.close;
  Config config;
  // user comes after the deep value, so reading it back as "a" shows that skipping ended at the
  // right bracket.
  const MaybeError err = decodeConfig(R"({"unknown":)" + deep + R"(,"user":"a"})", config);
  if (c.depth <= 512) {
    EXPECT_FALSE(err) << err->text;
    EXPECT_EQ(config.User, "a");
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "json: nesting deeper than 512 levels");
  }
}

// The pairs at 512 and 513 sit on both sides of the limit. MixedBeyond opens an array and an
// object per repeat, so its 599 repeats make 1198 levels inside the outer object.
INSTANTIATE_TEST_SUITE_P(
    Depths, JsonNesting,
    testing::Values(NestingCase{"Arrays512", 512, "[", "]"}, NestingCase{"Arrays513", 513, "[", "]"},
                    NestingCase{"Objects512", 512, R"({"k":)", "}"}, NestingCase{"Objects513", 513, R"({"k":)", "}"},
                    NestingCase{"MixedBeyond", 600, R"([{"k":)", "}]"}, NestingCase{"Arrays200000", 200000, "[", "]"}),
    test::ByCaseName());

// Text that only ever opens arrays ends at the limit, before the rest is read.
TEST(JsonReader, UnclosedArraysFailAtTheLimit) {
  Config config;
  // There is no outer object here, so the 513th bracket is the first one too many. The text also
  // lacks its closing brackets, and getting the nesting message instead of a parse error shows
  // which check comes first.
  const MaybeError err = decodeConfig(std::string(size_t{16} << 20, '['), config);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "json: nesting deeper than 512 levels");
}

}  // namespace
}  // namespace ferrygate
