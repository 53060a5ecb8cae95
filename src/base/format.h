// SPDX-License-Identifier: BSD-2-Clause
// base/format.h — the printf-like formatter behind every console message: %s, %d, %v, %q, %c.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ferrygate {

// One argument of a format: a text, an integer, or a single character (for %c).
struct FormatArg {
  FormatArg(std::string_view s) : value(std::string(s)) {}
  FormatArg(const std::string& s) : value(s) {}
  FormatArg(const char* s) : value(std::string(s)) {}
  FormatArg(int v) : value(static_cast<int64_t>(v)) {}
  FormatArg(long v) : value(static_cast<int64_t>(v)) {}
  FormatArg(long long v) : value(static_cast<int64_t>(v)) {}
  FormatArg(unsigned v) : value(static_cast<int64_t>(v)) {}
  FormatArg(unsigned long v) : value(static_cast<int64_t>(v)) {}
  FormatArg(char c) : value(c) {}
  std::variant<std::string, int64_t, char> value;
};

using FormatArgs = std::vector<FormatArg>;

// Fills the placeholders of `format` in order: %s a text, %d a decimal integer, %v a value in its default
// form, %q a text quoted as a C-style string literal, %c one character (an integer argument is taken as its
// character code), %% a percent sign. A placeholder with no argument left shows "%!v(MISSING)" with its verb;
// an argument of the wrong kind is shown in its default form; surplus arguments are ignored.
std::string formatText(std::string_view format, const FormatArgs& args);

// A report as the text of an error: the filled report without its closing full stop, then ": " and `cause`
// when there is one.
std::string reportAsCause(std::string_view format, const FormatArgs& args, std::string_view cause = {});

// A text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, \xNN for bytes that are not
// valid UTF-8, \xNN for the other ASCII controls, \uXXXX (or \UXXXXXXXX) for every other character that is
// not graphic (unicode::isGraphic: format characters, separators but U+0020, private use, unassigned).
std::string quote(std::string_view text);

}  // namespace ferrygate
