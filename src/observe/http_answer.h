// SPDX-License-Identifier: BSD-2-Clause
// observe/http_answer.h — what the metrics endpoint answers to a request head: the route (the metrics page,
// the health check) or the refusal, and the response text around a body. Pure functions, so the routes are
// tested as tables.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "observe/http_head.h"

namespace ferrygate {

// The health check's body is "ok", unless a tunnel has no healthy backend.
enum class HttpBody { metrics, fixed, health };

// What the daemon is doing, as /healthz tells it: not ready before the start was reported, nor from the
// first termination signal on (a drain still lets open connections finish, but new clients must go elsewhere).
enum class Readiness { starting, ready, stopping };

struct HttpAnswer {
  int status = 200;
  std::string_view reason;  // "OK", "Not Found", ...
  HttpBody body = HttpBody::fixed;
  std::string_view fixedBody;    // the body when it is fixed
  std::string_view extraHeader;  // a whole header line without its CRLF, or empty
};

// The answer to a parsed head (complete, too large or malformed).
HttpAnswer answerFor(const HttpHead& head, Readiness readiness);
// The answer to a request whose head did not arrive in time.
HttpAnswer timedOutAnswer();

// The health check's answer once ready: "ok", or 503 naming each connect side (its tunnel's label, then
// the route's) whose every backend is skipped, one a line.
std::string healthAnswer(HttpAnswer& answer, const std::vector<std::string>& withoutHealthyBackend);

// The whole response: status line, Content-Type, Content-Length, "Connection: close", the extra header,
// then the body.
std::string responseText(const HttpAnswer& answer, std::string_view body);

}  // namespace ferrygate
