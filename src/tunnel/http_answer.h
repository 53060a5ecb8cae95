// tunnel/http_answer.h — what the metrics endpoint answers to a request head: the route (the metrics page,
// the health check) or the refusal, and the response text around a body. Pure functions, so the routes are
// tested as tables.
#pragma once
#include <string>
#include <string_view>

#include "tunnel/http_head.h"

namespace ferrygate {

enum class HttpBody { metrics, fixed };

struct HttpAnswer {
  int status = 200;
  std::string_view reason;  // "OK", "Not Found", ...
  HttpBody body = HttpBody::fixed;
  std::string_view fixedBody;    // the body when it is fixed
  std::string_view extraHeader;  // a whole header line without its CRLF, or empty
};

// The answer to a parsed head (complete, too large or malformed). `started`: the daemon reported its start.
HttpAnswer answerFor(const HttpHead& head, bool started);
// The answer to a request whose head did not arrive in time.
HttpAnswer timedOutAnswer();

// The whole response: status line, Content-Type, Content-Length, "Connection: close", the extra header,
// then the body.
std::string responseText(const HttpAnswer& answer, std::string_view body);

}  // namespace ferrygate
