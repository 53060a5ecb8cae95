// SPDX-License-Identifier: BSD-2-Clause
#include "observe/http_answer.h"

#include "observe/exposition.h"

namespace ferrygate {

// The checks run from the head's state to the path, then the method, then the readiness, and the
// first that applies decides. POST /other is therefore a 404 and POST /metrics a 405, while GET
// /metrics is answered 200 even during start and stop.
HttpAnswer answerFor(const HttpHead& head, Readiness readiness) {
  if (head.state == HeadState::tooLarge) {
    return {431, "Request Header Fields Too Large", HttpBody::fixed, "request head larger than 8192 bytes\n"};
  }
  // Takes every remaining state but complete, an incomplete head included, so tooLarge has to be
  // tested before it.
  if (head.state != HeadState::complete) return {400, "Bad Request", HttpBody::fixed, "malformed request\n"};
  const std::string_view path = targetPath(head.target);
  if (path != "/metrics" && path != "/healthz") return {404, "Not Found", HttpBody::fixed, "not found\n"};
  if (head.method != "GET") {
    return {405, "Method Not Allowed", HttpBody::fixed, "only GET is served\n", "Allow: GET"};
  }
  if (path == "/metrics") return {200, "OK", HttpBody::metrics};
  if (readiness == Readiness::starting) return {503, "Service Unavailable", HttpBody::fixed, "starting\n"};
  if (readiness == Readiness::stopping) return {503, "Service Unavailable", HttpBody::fixed, "stopping\n"};
  return {200, "OK", HttpBody::health, "ok"};
}

// The daemon is serving all the same, and its other tunnels with it: the status stays 200, so that a balancer
// checking the daemon does not take every tunnel away because one side's backends are down.
std::string healthAnswer(HttpAnswer& answer, const std::vector<std::string>& withoutHealthyBackend) {
  // The "ok" that answerFor put into fixedBody comes back unchanged when no side is listed.
  if (withoutHealthyBackend.empty()) return std::string(answer.fixedBody);
  std::string body;
  for (const std::string& side : withoutHealthyBackend) body.append("no healthy backend: ").append(side).append("\n");
  return body;
}

HttpAnswer timedOutAnswer() { return {408, "Request Timeout", HttpBody::fixed, "request head not received in time\n"}; }

// The body comes from the caller and answer.fixedBody is not read here, so a fixed answer's text
// has to be passed in as well. Content-Length is the size of that body in bytes.
std::string responseText(const HttpAnswer& answer, std::string_view body) {
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(answer.reason) + "\r\n";
  const std::string_view type = answer.body == HttpBody::metrics ? kExpositionContentType : "text/plain; charset=utf-8";
  text.append("Content-Type: ").append(type).append("\r\n");
  text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  text.append("Connection: close\r\n");
  // The extra header carries no CRLF of its own; it has to go in before the empty line that closes
  // the header block.
  if (!answer.extraHeader.empty()) text.append(answer.extraHeader).append("\r\n");
  text.append("\r\n").append(body);
  return text;
}

}  // namespace ferrygate
