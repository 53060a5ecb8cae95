// SPDX-License-Identifier: BSD-2-Clause
#include "config/json_writer.h"

#include "base/text.h"
#include "config/fields.h"

namespace ferrygate {
namespace {

using fields::Field;
using fields::Kind;
using fields::Table;

// Bytes written as they are: printable ASCII other than the quote, the backslash and "<", ">", "&".
bool needsNoEscape(unsigned char c) {
  // Taking the byte as unsigned matters: a signed char would turn bytes from 0x80 up negative.
  // Those bytes stop the run so that appendJsonString can check them as UTF-8.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Declared ahead because the two functions call each other: a nested record is set only if
// something inside it is, at whatever depth.
bool isSet(const void* v, const Field& f);

// A record is set when any of its fields is.
bool anySet(const void* r, const Table& table) {
  for (const Field& f : table.fields) {
    if (isSet(f.view(r), f)) return true;
  }
  return false;
}

bool isSet(const void* v, const Field& f) {
  switch (f.kind) {
    case Kind::text: return !static_cast<const std::string*>(v)->empty();
    case Kind::integer: return *static_cast<const int64_t*>(v) != 0;
    case Kind::flag: return *static_cast<const bool*>(v);
    case Kind::record: return anySet(v, *f.element);
    case Kind::textList:
    // Presence counts, not length: a list that is present but empty is still written, as [].
    case Kind::recordList: return f.list->present(v);
  }
  return true;
}

class Writer {
 public:
  explicit Writer(const JsonLayout& layout) : layout_(layout) {}

  std::string take() { return std::move(out_); }

  void record(const void* r, const Table& table) {
    out_ += '{';
    ++depth_;
    bool first = true;
    for (const Field& f : table.fields) {
      // The comma below depends on whether a member was already written, not on the field's
      // position, so skipping the first field leaves no stray comma.
      if (f.writtenOnlyWhenSet && !isSet(f.view(r), f)) continue;
      if (!first) out_ += ',';
      first = false;
      newline();
      appendJsonString(out_, f.key);
      out_ += layout_.compact ? ":" : ": ";
      value(f.view(r), f.kind, f.element, f.list);
    }
    --depth_;
    // The depth is lowered first so that the brace lines up with the line that opened the record;
    // with no member written the result stays {} on one line.
    if (!first) newline();
    out_ += '}';
  }

 private:
  void value(const void* v, Kind kind, const Table* element, const fields::ListAccess* list) {
    switch (kind) {
      case Kind::text: appendJsonString(out_, *static_cast<const std::string*>(v)); break;
      case Kind::integer: out_ += std::to_string(*static_cast<const int64_t*>(v)); break;
      case Kind::flag: out_ += *static_cast<const bool*>(v) ? "true" : "false"; break;
      case Kind::record: record(v, *element); break;
      case Kind::textList:
      case Kind::recordList: {
        if (!list->present(v)) {
          out_ += "null";
          break;
        }
        const size_t n = list->size(v);
        out_ += '[';
        ++depth_;
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) out_ += ',';
          newline();
          // Elements are single texts or records, never lists themselves, so they need no list
          // access.
          value(list->at(v, i), kind == Kind::textList ? Kind::text : Kind::record, element, nullptr);
        }
        --depth_;
        if (n > 0) newline();
        out_ += ']';
        break;
      }
    }
  }

  void newline() {
    if (layout_.compact) return;
    out_ += '\n';
    // At depth 2 with a one-space indent, a line starts with two spaces.
    for (int i = 0; i < depth_; ++i) out_ += layout_.indent;
  }

  // Held by reference, so the layout must outlive the writer.
  const JsonLayout& layout_;
  std::string out_;
  int depth_ = 0;
};

// The record arrives untyped, so the table must be the one describing its real type; the casts in
// the writer rely on it.
std::string encode(const void* record, const Table& table, const JsonLayout& layout) {
  Writer w(layout);
  w.record(record, table);
  return w.take();
}

}  // namespace

std::string encodeConfig(const Config& record, const JsonLayout& layout) {
  return encode(&record, fields::configTable(), layout);
}

std::string encodeConfig(const file_form::Config& record, const JsonLayout& layout) {
  return encode(&record, fields::fileConfigTable(), layout);
}

std::string encodeJsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // Room for the text and its two quotes; escapes may still make the string grow.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // Bytes that stand for themselves are copied as one run.
    size_t run = i;
    while (run < text.size() && needsNoEscape(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const DecodedChar r = decodeChar(text, i);
      if (!r.valid) {
        out += "\\ufffd";
      } else if (r.value == 0x2028 || r.value == 0x2029) {
        // Valid in JSON, but older JavaScript treats these two as line ends inside a string
        // literal.
        out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.substr(i, r.size));
      }
      // The loop advances only by this size, so it must be nonzero for invalid bytes too.
      i += r.size;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other controls and the characters that are unsafe inside HTML.
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

}  // namespace ferrygate
