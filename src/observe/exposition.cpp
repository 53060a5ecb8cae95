// SPDX-License-Identifier: BSD-2-Clause
#include "observe/exposition.h"

#include <charconv>
#include <cmath>

namespace ferrygate {

namespace {

// Backslash and line feed always; the double quote only inside a label value.
std::string escapeText(std::string_view value, bool quote) {
  std::string out;
  // Sized for text with nothing to escape; each escaped character adds one byte and may make the
  // string grow.
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string escapeLabelValue(std::string_view value) { return escapeText(value, true); }

// Only the help text goes through the escaping, and without the quote rule, since HELP text stands
// unquoted; name and type are written as given.
void ExpositionText::family(std::string_view name, std::string_view type, std::string_view help) {
  text_.append("# HELP ").append(name).append(" ").append(escapeText(help, false)).append("\n");
  text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Leaves the line open after the name and labels, so that both sample overloads can append a
// blank, their value and the line feed. Labels {side, listen} and {file, a"b} give
// {side="listen",file="a\"b"}.
void ExpositionText::sampleStart(std::string_view name, const Labels& labels) {
  text_.append(name);
  if (labels.empty()) return;
  text_ += '{';
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) text_ += ',';
    text_.append(labels[i].first).append("=\"").append(escapeLabelValue(labels[i].second)).append("\"");
  }
  text_ += '}';
}

void ExpositionText::sample(std::string_view name, const Labels& labels, uint64_t value) {
  sampleStart(name, labels);
  text_.append(" ").append(std::to_string(value)).append("\n");
}

std::string numberText(double value) {
  // Handled first because to_chars would write "inf", while the format spells it +Inf.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The longest shortest-form double takes 24 characters, such as -2.2250738585072014e-308, so 32
  // leave room.
  char digits[32];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  return ec == std::errc() ? std::string(digits, end) : std::string("NaN");
}

void ExpositionText::sample(std::string_view name, const Labels& labels, double value) {
  sampleStart(name, labels);
  text_.append(" ").append(numberText(value)).append("\n");
}

}  // namespace ferrygate
