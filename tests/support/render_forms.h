// SPDX-License-Identifier: BSD-2-Clause
// tests/support/render_forms.h — how the coloured and the plain rendering of one text relate, for the
// render tests and the render fuzz target (header only: the fuzz build has no test support library).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace ferrygate::test {

// The coloured text without its SGR sequences ("\x1b[...m"); none when a sequence is left open.
inline std::optional<std::string> withoutColour(std::string_view coloured) {
  std::string plain;
  for (size_t at = 0; at < coloured.size(); ++at) {
    if (coloured[at] != '\x1b') {
      plain += coloured[at];
      continue;
    }
    at = coloured.find('m', at);
    if (at == std::string_view::npos) return std::nullopt;
  }
  return plain;
}

// The one place where the two forms differ by design: a "]," or "}," line with blanks after the comma (the
// coloured form shows the line without its last byte, then the comma).
inline bool hasClosingCommaWithBlanksAfter(std::string_view text) {
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    const size_t first = line.find_first_not_of(' '), last = line.find_last_not_of(' ');
    if (first != std::string_view::npos && last + 1 < line.size()) {
      const std::string_view trimmed = line.substr(first, last + 1 - first);
      if (trimmed == "]," || trimmed == "},") return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace ferrygate::test
