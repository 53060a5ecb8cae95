// SPDX-License-Identifier: BSD-2-Clause
#include "observe/http_head.h"

#include <gtest/gtest.h>

#include "observe/http_answer.h"
#include "support/case_name.h"

namespace ferrygate {
namespace {

// `method` and `target` count only for a complete head, so rows that expect another state leave
// them empty.
struct HeadCase {
  std::string name;
  std::string bytes;
  HeadState state;
  std::string method = "";
  std::string target = "";
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class HeadTable : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadTable, Case) {
  const HeadCase& c = GetParam();
  const HttpHead head = parseHttpHead(c.bytes);
  ASSERT_EQ(head.state, c.state);
  // The remaining checks need a finished head; for the other states the state itself is the whole
  // expectation.
  if (c.state != HeadState::complete) return;
  EXPECT_EQ(head.method, c.method);
  EXPECT_EQ(head.target, c.target);
  // `head.size` must point just past the closing empty line, and any empty lines skipped at the
  // start count towards it. Every complete row therefore ends in BODY.
  EXPECT_EQ(c.bytes.substr(head.size), "BODY");
}

// A head of exactly `size` bytes: a request line, one header padded to fit, the closing empty line.
std::string headOfSize(size_t size) {
  // The fixed start takes 30 bytes and the two line ends at the close take 4, so a size of 100
  // gets 66 bytes of padding. A size below 34 would wrap the unsigned subtraction.
  std::string head = "GET /metrics HTTP/1.1\r\nX-Pad: ";
  head += std::string(size - head.size() - 4, 'a');
  return head + "\r\n\r\n";
}

// The limit covers the head alone: the row at exactly kMaxHttpHead has BODY after it and still
// completes. A line that fills the limit without ending is already too large, as no head could
// finish within it. A lone CR at the end is incomplete, since its line feed may still come. The
// row with a NUL gives its length, 24, because a plain literal would end at the NUL.
const HeadCase kHeadCases[] = {
    {"prometheus", "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\nBODY", HeadState::complete, "GET",
     "/metrics"},
    {"no headers http10", "GET /healthz HTTP/1.0\r\n\r\nBODY", HeadState::complete, "GET", "/healthz"},
    {"leading empty lines", "\r\n\r\nPOST /x?y=1 HTTP/1.1\r\n\r\nBODY", HeadState::complete, "POST", "/x?y=1"},
    {"tab in value", "GET / HTTP/1.1\r\nA:\tb c\r\n\r\nBODY", HeadState::complete, "GET", "/"},
    {"exactly the limit", headOfSize(kMaxHttpHead) + "BODY", HeadState::complete, "GET", "/metrics"},
    {"one over the limit", headOfSize(kMaxHttpHead + 1), HeadState::tooLarge},
    {"endless line", std::string(kMaxHttpHead, 'G'), HeadState::tooLarge},
    {"empty", "", HeadState::incomplete},
    {"half a request line", "GET /met", HeadState::incomplete},
    {"headers not ended", "GET / HTTP/1.1\r\nHost: x\r\n", HeadState::incomplete},
    {"cr at the end", "GET / HTTP/1.1\r\n\r", HeadState::incomplete},
    {"http2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", HeadState::malformed},
    {"no version", "GET /metrics\r\n\r\n", HeadState::malformed},
    {"two blanks", "GET  /metrics HTTP/1.1\r\n\r\n", HeadState::malformed},
    {"bad method", "G(T / HTTP/1.1\r\n\r\n", HeadState::malformed},
    {"control in target", "GET /a\x01 HTTP/1.1\r\n\r\n", HeadState::malformed},
    {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", HeadState::malformed},
    {"empty header name", "GET / HTTP/1.1\r\n: x\r\n\r\n", HeadState::malformed},
    {"continuation line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", HeadState::malformed},
    {"nul in value", std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24), HeadState::malformed},
    {"tls client hello", "\x16\x03\x01\x02\x01\x01\xfc\x03\x03\r\n\r\n", HeadState::malformed},
};

INSTANTIATE_TEST_SUITE_P(HttpHead, HeadTable, ::testing::ValuesIn(kHeadCases), test::ByCaseName());

// `body` defaults to fixed, so rows that expect an error name just the status.
struct RouteCase {
  std::string name;
  std::string request;
  Readiness readiness;
  int status;
  HttpBody body = HttpBody::fixed;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, Case) {
  const RouteCase& c = GetParam();
  // The parser's result goes on whatever its state, so answerFor also has to turn a head that is
  // too large into 431 and a malformed one into 400.
  const HttpAnswer answer = answerFor(parseHttpHead(c.request), c.readiness);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.body);
}

constexpr Readiness kStarting = Readiness::starting, kReady = Readiness::ready, kStopping = Readiness::stopping;

// The path is judged before the method: POST /x gives 404, while POST /metrics gives 405. The
// query is cut off before the path is compared, and the comparison is exact, so /metricsx is not
// found. Readiness changes the health check alone; the metrics are served while starting and
// stopping too.
const RouteCase kRouteCases[] = {
    {"metrics", "GET /metrics HTTP/1.1\r\n\r\n", kReady, 200, HttpBody::metrics},
    {"metrics with query", "GET /metrics?name=x HTTP/1.1\r\n\r\n", kReady, 200, HttpBody::metrics},
    {"metrics before the start", "GET /metrics HTTP/1.1\r\n\r\n", kStarting, 200, HttpBody::metrics},
    {"healthz", "GET /healthz HTTP/1.1\r\n\r\n", kReady, 200, HttpBody::health},
    {"healthz before the start", "GET /healthz HTTP/1.1\r\n\r\n", kStarting, 503},
    {"healthz once stopping", "GET /healthz HTTP/1.1\r\n\r\n", kStopping, 503},
    {"metrics once stopping", "GET /metrics HTTP/1.1\r\n\r\n", kStopping, 200, HttpBody::metrics},
    {"other path", "GET / HTTP/1.1\r\n\r\n", kReady, 404},
    {"path prefix", "GET /metricsx HTTP/1.1\r\n\r\n", kReady, 404},
    {"post", "POST /metrics HTTP/1.1\r\n\r\n", kReady, 405},
    {"head", "HEAD /healthz HTTP/1.1\r\n\r\n", kReady, 405},
    {"post elsewhere", "POST /x HTTP/1.1\r\n\r\n", kReady, 404},
    {"too large", headOfSize(kMaxHttpHead + 1), kReady, 431},
    {"malformed", "GET /metrics\r\n\r\n", kReady, 400},
};

INSTANTIATE_TEST_SUITE_P(HttpAnswer, RouteTable, ::testing::ValuesIn(kRouteCases), test::ByCaseName());

TEST(HttpAnswer, ResponseTextFramesTheBody) {
  // PUT on a known path leads to 405, the answer that carries an Allow header. The content length,
  // 3, is that of the body passed to responseText.
  const HttpAnswer answer = answerFor(parseHttpHead("PUT /metrics HTTP/1.1\r\n\r\n"), Readiness::ready);
  EXPECT_EQ(responseText(answer, "abc"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
            "Connection: close\r\nAllow: GET\r\n\r\nabc");
  const HttpAnswer page = answerFor(parseHttpHead("GET /metrics HTTP/1.1\r\n\r\n"), Readiness::ready);
  // Searching with the line ends on both sides makes sure that the whole header line matches, not
  // just a part of a longer one.
  EXPECT_NE(responseText(page, "").find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos);
}

// Ready, the health check answers "ok" unless a connect side has no healthy backend; then, still with 200,
// it names each.
TEST(HttpAnswer, HealthNamesTunnelsWithoutHealthyBackend) {
  // The route answer comes first and healthAnswer then supplies the body. The status is compared
  // after that call, so it would also show a change made there.
  HttpAnswer healthy = answerFor(parseHttpHead("GET /healthz HTTP/1.1\r\n\r\n"), Readiness::ready);
  EXPECT_EQ(healthAnswer(healthy, {}), "ok");
  EXPECT_EQ(healthy.status, 200);
  HttpAnswer down = answerFor(parseHttpHead("GET /healthz HTTP/1.1\r\n\r\n"), Readiness::ready);
  // Each tunnel named gets a line of its own ending in a line feed, whereas the plain "ok" has
  // none.
  EXPECT_EQ(healthAnswer(down, {"<:1 -> a:2>", "<:3 -> b:4> api"}),
            "no healthy backend: <:1 -> a:2>\nno healthy backend: <:3 -> b:4> api\n");
  EXPECT_EQ(down.status, 200);
}

}  // namespace
}  // namespace ferrygate
