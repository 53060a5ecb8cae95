// SPDX-License-Identifier: BSD-2-Clause
#include "observe/http_head.h"

namespace ferrygate {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// The token characters of RFC 9110 (method and header names).
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Visible characters only: a target holds no blank and no control character.
bool isTarget(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Compared as unsigned, because a plain char may be signed and a byte from 0x80 up would then
    // be negative and count as a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// The name must be a token right up to the colon, so a line starting with a blank (a continuation)
// or a blank before the colon fails. The value may be empty, and may hold tabs and bytes from 0x80
// up.
bool isHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
  for (char c : line.substr(colon + 1)) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// Splits at the first two spaces and takes all the rest as the version, so a third space fails the
// version comparison and a doubled one leaves an empty target. The views are set before they are
// checked; on false the caller drops the head.
bool parseRequestLine(std::string_view line, HttpHead& head) {
  const size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return false;
  const size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return false;
  head.method = line.substr(0, firstSpace);
  head.target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  return isToken(head.method) && isTarget(head.target) && (version == "HTTP/1.1" || version == "HTTP/1.0");
}

HttpHead malformed() { return HttpHead{HeadState::malformed}; }

}  // namespace

HttpHead parseHttpHead(std::string_view bytes) {
  // Only the first kMaxHttpHead bytes can hold a head that is not too large.
  const std::string_view window = bytes.substr(0, kMaxHttpHead);
  // Skipped empty lines still count towards the limit and towards head.size, as both are measured
  // from the first byte given.
  size_t at = 0;
  while (window.substr(at, kLineEnd.size()) == kLineEnd) at += kLineEnd.size();
  HttpHead head;
  bool requestLineSeen = false;
  for (;;) {
    // Searching the window rather than all the bytes keeps a line end beyond the limit from
    // completing a head.
    const size_t end = window.find(kLineEnd, at);
    if (end == std::string_view::npos) {
      // A CR alone at the end may still become a line end.
      return bytes.size() >= kMaxHttpHead ? HttpHead{HeadState::tooLarge} : HttpHead{};
    }
    const std::string_view line = window.substr(at, end - at);
    // Moved past the line end before the empty line is tested, so the size includes the closing
    // one: "GET / HTTP/1.1" and two CRLFs give 14 + 2 + 2 = 18.
    at = end + kLineEnd.size();
    if (!requestLineSeen) {
      if (!parseRequestLine(line, head)) return malformed();
      requestLineSeen = true;
      continue;
    }
    if (line.empty()) break;
    if (!isHeaderLine(line)) return malformed();
  }
  head.state = HeadState::complete;
  head.size = at;
  return head;
}

// Without a '?' find returns npos, and substr then yields the whole target.
std::string_view targetPath(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace ferrygate
