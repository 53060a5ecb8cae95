// SPDX-License-Identifier: BSD-2-Clause
#include "base/format.h"

#include <cstdio>

#include "base/text.h"
#include "base/unicode.h"

namespace ferrygate {

namespace {

std::string defaultForm(const FormatArg& arg) {
  if (const auto* s = std::get_if<std::string>(&arg.value)) return *s;
  if (const auto* n = std::get_if<int64_t>(&arg.value)) return std::to_string(*n);
  return std::string(1, std::get<char>(arg.value));
}

std::string hex(unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*x", digits, value);
  return buffer;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const DecodedChar r = decodeChar(text, i);
    if (!r.valid) {
      // Only one byte is escaped and skipped, so decoding resumes at the next byte and valid text
      // after a bad one survives.
      out += "\\x" + hex(static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    i += r.size;
    switch (r.value) {
      // Each continue here moves on to the next character, past the escapes by code below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (unicode::isGraphic(r.value)) {
      appendUtf8(out, r.value);
    } else if (r.value < 0x20 || r.value == 0x7F) {
      out += "\\x" + hex(static_cast<unsigned>(r.value), 2);
    } else if (r.value < 0x10000) {
      out += "\\u" + hex(static_cast<unsigned>(r.value), 4);
    } else {
      out += "\\U" + hex(static_cast<unsigned>(r.value), 8);
    }
  }
  out += '"';
  return out;
}

std::string formatText(std::string_view format, const FormatArgs& args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // A lone percent sign at the end of the format is kept as text.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // An unknown verb is copied with its percent sign and uses up no argument.
    if (verb != 's' && verb != 'd' && verb != 'v' && verb != 'q' && verb != 'c') {
      out += '%';
      out += verb;
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    if (verb == 'q') {
      out += quote(defaultForm(arg));
    } else if (verb == 'c') {
      if (const auto* n = std::get_if<int64_t>(&arg.value)) {
        // The integer 65 gives "A"; larger codes become multi-byte UTF-8.
        appendUtf8(out, static_cast<char32_t>(*n));
      } else {
        out += defaultForm(arg);
      }
    } else {
      out += defaultForm(arg);
    }
  }
  return out;
}

std::string reportAsCause(std::string_view format, const FormatArgs& args, std::string_view cause) {
  std::string text = formatText(format, args);
  // Just one stop is removed: "Load failed." with cause "timeout" gives "Load failed: timeout".
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!cause.empty()) text.append(": ").append(cause);
  return text;
}

}  // namespace ferrygate
