// SPDX-License-Identifier: BSD-2-Clause
#include "display/render.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/text.h"

namespace ferrygate {

namespace {

constexpr std::string_view kCommentColour = "37";
constexpr std::string_view kBracketColour = "35;1";
constexpr std::string_view kPunctColour = "31;1";  // ": " after keys and commas at line ends
constexpr std::string_view kDefaultKeyColour = "34";
constexpr std::string_view kBoolColour = "32";
constexpr std::string_view kNullColour = "38;5;209";
constexpr std::string_view kStringColour = "38;5;33";
constexpr std::string_view kOtherColour = "38;5;205";

constexpr std::string_view kLineFeedEscape = "\\n";

std::string_view trimBlanks(std::string_view text) { return trimBytes(text, " "); }

// Splits a trailing comma off: the value before it and the comma, or the whole text and no comma.
std::pair<std::string_view, std::string_view> splitComma(std::string_view text) {
  if (endsWith(text, ",")) return {text.substr(0, text.size() - 1), ","};
  return {text, {}};
}

// Renders one line after another; the coloured and the plain form share the classification and differ
// only in whether pieces are wrapped in SGR sequences.
class LineRenderer {
 public:
  LineRenderer(bool coloured, std::string_view keyColour, int width)
      : coloured_(coloured), keyColour_(keyColour.empty() ? kDefaultKeyColour : keyColour), width_(width) {}

  // Room for the usual growth: a line feed per line, and in colour about as many bytes of sequences again.
  void reserve(size_t inputSize) { out_.reserve(coloured_ ? inputSize * 2 : inputSize + inputSize / 16); }

  void line(std::string_view line) {
    const std::string_view trimmed = trimBlanks(line);
    if (!arrayMode_) {
      if (startsWith(trimmed, "//") || startsWith(trimmed, "#")) return wholeLine(kCommentColour, line);
      if (trimmed == "{" || trimmed == "[" || trimmed == "}" || trimmed == "]") {
        return wholeLine(kBracketColour, line);
      }
      if (trimmed == "]," || trimmed == "},") {
        // The coloured form paints all but the last byte as the bracket and then a comma; the plain form
        // is the line itself. They differ when blanks follow the comma.
        if (!coloured_) return wholeLine(kBracketColour, line);
        paintPair(kBracketColour, line.substr(0, line.size() - 1), kPunctColour, ",");
        out_ += '\n';
        return;
      }
    } else {
      const auto [value, comma] = splitComma(line);
      if (comma.empty()) arrayMode_ = false;
      return valueAndComma(line, value, comma);
    }

    const size_t separator = line.find(": ");
    if (separator == std::string_view::npos) {
      const auto [value, comma] = splitComma(line);
      return valueAndComma(line, value, comma);
    }
    const std::string_view key = line.substr(0, separator);
    paintPair(keyColour_, key, kPunctColour, ": ");
    indent_ = static_cast<int>(std::min<size_t>(key.size() + 2, INT_MAX));
    const std::string_view rest = line.substr(separator + 2);
    if (rest == "{" || rest == "[") {
      arrayMode_ = rest == "[";
      return wholeLine(kBracketColour, rest);
    }
    const auto [value, comma] = splitComma(rest);
    valueAndComma(line, value, comma);
  }

  std::string take() { return std::move(out_); }

 private:
  void open(std::string_view colour) {
    if (!coloured_) return;
    out_ += "\x1b[";
    out_ += colour;
    out_ += 'm';
  }
  void reset() {
    if (coloured_) out_ += "\x1b[0m";
  }

  void paint(std::string_view colour, std::string_view text) {
    open(colour);
    out_ += text;
    reset();
  }

  // Two pieces under one closing reset: the second colour follows the first without a reset between.
  void paintPair(std::string_view colour1, std::string_view text1, std::string_view colour2, std::string_view text2) {
    open(colour1);
    out_ += text1;
    open(colour2);
    out_ += text2;
    reset();
  }

  void wholeLine(std::string_view colour, std::string_view text) {
    paint(colour, text);
    out_ += '\n';
  }

  void valueAndComma(std::string_view line, std::string_view value, std::string_view comma) {
    if (value == "true" || value == "false") {
      paint(kBoolColour, value);
    } else if (value == "null") {
      paint(kNullColour, value);
    } else if (startsWith(trimBlanks(value), "\"")) {
      stringValue(line, value);
    } else if (value == "[]" || value == "{}" || trimSpace(value) == "{") {
      paint(kBracketColour, value);
    } else {
      paint(kOtherColour, value);
    }
    wholeLine(kPunctColour, comma);
  }

  void stringValue(std::string_view line, std::string_view value) {
    if (value.find(kLineFeedEscape) == std::string_view::npos) {
      return paint(kStringColour, multiLines(decodeEscapeText(value), indent_, width_, ""));
    }
    // Shown over several lines, each continuation aligned just after the opening quote.
    const std::string blanks(line.find(trimSpace(value)) + 1, ' ');
    size_t start = 0;
    for (;;) {
      const size_t at = value.find(kLineFeedEscape, start);
      if (start != 0) out_ += blanks;
      if (at == std::string_view::npos) {
        paint(kStringColour, decodeEscapeText(value.substr(start)));
        return;
      }
      wholeLine(kStringColour, decodeEscapeText(value.substr(start, at - start)));
      start = at + kLineFeedEscape.size();
    }
  }

  const bool coloured_;
  const std::string_view keyColour_;
  const int width_;
  bool arrayMode_ = false;
  int indent_ = 0;
  std::string out_;
};

std::string render(std::string_view text, bool coloured, std::string_view keyColour, int width) {
  LineRenderer renderer(coloured, keyColour, width);
  renderer.reserve(text.size());
  size_t start = 0;
  for (;;) {
    const size_t at = text.find('\n', start);
    if (at == std::string_view::npos) {
      renderer.line(text.substr(start));
      return renderer.take();
    }
    renderer.line(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::string ColorJSON(std::string_view text, std::string_view keyColour, int width) {
  std::string out = render(text, true, keyColour, width);
  out += '\n';
  return out;
}

std::string PlainJSON(std::string_view text, int width) { return render(text, false, {}, width); }

std::string multiLines(std::string_view text, int indent, int width, std::string_view mark) {
  if (width == 0) return std::string(text);
  // 64-bit arithmetic keeps extreme arguments from overflowing; rooms below their bounds are raised so the
  // cutting always consumes the text.
  const int64_t w = width;
  const int64_t firstRoom = std::max<int64_t>(w - indent - 2, 0);
  const int64_t shortIndent = std::min<int64_t>(w / 2, indent);
  const int64_t laterRoom = std::max<int64_t>(w - shortIndent - 3, 1);
  const std::string laterPrefix(static_cast<size_t>(std::max<int64_t>(shortIndent + 1, 0)), ' ');
  std::string breakText = " ";
  breakText += mark;
  breakText += '\n';

  std::string out;
  out.reserve(text.size() + text.size() / static_cast<size_t>(laterRoom) * (laterPrefix.size() + 3));
  bool firstChunk = true;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find('\n', start);
    const bool lastPiece = at == std::string_view::npos;
    std::string piece(text.substr(start, lastPiece ? std::string_view::npos : at - start));
    if (!lastPiece) piece += kLineFeedEscape;  // a real line feed reappears as its escape

    std::string_view rest = piece;
    do {
      const size_t room = static_cast<size_t>(firstChunk ? firstRoom : laterRoom);
      if (!firstChunk) out += laterPrefix;
      firstChunk = false;
      const size_t take = std::min(rest.size(), room);
      out += rest.substr(0, take);
      rest.remove_prefix(take);
      if (!rest.empty()) out += breakText;
    } while (!rest.empty());

    if (lastPiece) return out;
    out += breakText;
    start = at + 1;
  }
}

std::string decodeEscapeText(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEscapes[] = {
      {"\\u0026", '&'}, {"\\u003c", '<'}, {"\\u003e", '>'}};
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t at = text.find("\\u00", start); at != std::string_view::npos; at = text.find("\\u00", start)) {
    const std::string_view candidate = text.substr(at, 6);
    const auto escape =
        std::find_if(std::begin(kEscapes), std::end(kEscapes), [&](const auto& e) { return e.first == candidate; });
    if (escape == std::end(kEscapes)) {
      out += text.substr(start, at + 1 - start);
      start = at + 1;
      continue;
    }
    out += text.substr(start, at - start);
    out += escape->second;
    start = at + candidate.size();
  }
  out += text.substr(start);
  return out;
}

}  // namespace ferrygate
