// SPDX-License-Identifier: BSD-2-Clause
// multiLines over arbitrary text, indents, widths and marks: it ends, and taking the breaks and the
// continuation indents out again gives the text back, its line feeds as their escape.
#include <algorithm>
#include <climits>

#include "display/render.h"
#include "fuzz_input.h"

using namespace ferrygate;

namespace {

// Indents around the interesting edges, including the extremes of int. Widths stop at 2^20: continuation
// lines are indented by up to half the width, so a width near INT_MAX with a large indent asks, by its
// layout, for a gigabyte of blanks.
int pickIndent(uint8_t byte) {
  static constexpr int kEdges[] = {INT_MIN, -1, INT_MAX, INT_MAX - 1, 1 << 20};
  return byte < 240 ? byte % 120 - 8 : kEdges[byte % 5];
}
int pickWidth(uint8_t byte) {
  static constexpr int kEdges[] = {INT_MIN, INT_MIN + 1, -1, 1 << 20, (1 << 20) - 1};
  return byte < 240 ? byte % 120 - 8 : kEdges[byte % 5];
}

std::string escapeLineFeeds(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput input(data, size);
  const int indent = pickIndent(input.byte());
  const int width = pickWidth(input.byte());
  const std::vector<std::string_view> parts = input.parts(2);
  const std::string_view mark = parts.size() > 1 ? parts[0].substr(0, 4) : std::string_view{};
  const std::string_view text = parts.back();
  if (mark.find('\n') != std::string_view::npos) return 0;
  const std::string out = multiLines(text, indent, width, mark);
  if (width == 0) {
    FUZZ_CHECK(out == text);
    return 0;
  }
  // Every line feed of the output is a break: " " and the mark before it, the continuation indent after.
  const std::string tail = " " + std::string(mark);
  const auto prefix = static_cast<size_t>(std::max<int64_t>(std::min<int64_t>(width / 2, indent) + 1, 0));
  std::string joined;
  size_t start = 0;
  for (;;) {
    const size_t at = out.find('\n', start);
    std::string_view line =
        std::string_view(out).substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (start != 0) {
      FUZZ_CHECK(line.size() >= prefix && line.substr(0, prefix).find_first_not_of(' ') == std::string_view::npos);
      line.remove_prefix(prefix);
    }
    if (at == std::string::npos) {
      joined += line;
      break;
    }
    FUZZ_CHECK(line.ends_with(tail));
    line.remove_suffix(tail.size());
    joined += line;
    start = at + 1;
  }
  FUZZ_CHECK(joined == escapeLineFeeds(text));
  return 0;
}
