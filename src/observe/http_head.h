// SPDX-License-Identifier: BSD-2-Clause
// observe/http_head.h — the head of one HTTP/1.x request as the metrics endpoint reads it: a bounded parser
// of the request line and the header lines, with no allocation and no state between calls.
#pragma once
#include <cstddef>
#include <string_view>

namespace ferrygate {

// The most a request head may hold, its closing empty line included.
inline constexpr size_t kMaxHttpHead = 8 * 1024;

enum class HeadState {
  incomplete,  // no end of the head yet, and room for it
  complete,    // a well-formed head; method, target and size are set
  tooLarge,    // the head does not end within kMaxHttpHead bytes
  malformed,   // not an HTTP/1.0 or HTTP/1.1 request head
};

struct HttpHead {
  HeadState state = HeadState::incomplete;
  std::string_view method;  // views into the bytes given
  std::string_view target;
  size_t size = 0;  // the bytes of the head, its closing empty line included
};

// Reads the request head at the start of `bytes` (what has arrived so far). Lines end in CRLF; empty lines
// before the request line are skipped; the request line is "method SP target SP HTTP/1.x" and every header
// line "name: value" (a continuation line is malformed). Bytes after the head are not looked at.
HttpHead parseHttpHead(std::string_view bytes);

// The path of a request target: the target without its query ("/metrics?x=1" -> "/metrics").
std::string_view targetPath(std::string_view target);

}  // namespace ferrygate
