// SPDX-License-Identifier: BSD-2-Clause
#include "config/json_reader.h"

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "config/fields.h"
#include "config/secret_chars.h"
#include "config/secrets.h"
#include "config/unknown_keys.h"

namespace ferrygate {
namespace {

// The lexer decodes every string token, keys and pass phrases included, into a buffer of this string type,
// which grows as a token needs: its allocator wipes each buffer it leaves behind. (Its raw copy of the
// token is wiped by reading SecretChar input.)
using json = nlohmann::basic_json<std::map, std::vector, SecretText>;
using fields::Field;
using fields::Kind;
using fields::Table;

constexpr size_t kMaxDepth = 512;  // open objects and arrays, the outermost included

// U+FFFD in UTF-8, for bytes that are no UTF-8.
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The code unit of a "\uXXXX" escape starting at `pos`, or -1 when there is none.
long escapedUnit(std::string_view text, size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    if (!isHex(text[i])) return -1;
  }
  return std::stol(std::string(text.substr(pos + 2, 4)), nullptr, 16);
}

// What the lexer gets: every byte that does not start a valid UTF-8 sequence becomes U+FFFD, and inside
// strings a "\u" escape of a surrogate without its partner becomes "\ufffd". The lexer rejects both, while
// a configuration file with a stray Latin-1 byte in a comment text should still read.
SecretText sanitize(std::string_view text) {
  SecretText out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    // Plain ASCII up to the next quote, backslash or non-ASCII byte is copied as one run.
    size_t run = i;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80 && text[run] != '"' && text[run] != '\\') {
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const DecodedChar r = decodeChar(text, i);
      if (r.valid) {
        out.append(text.substr(i, r.size));
      } else {
        out += kReplacementChar;
      }
      i += r.size;
      continue;
    }
    if (!inString) {
      inString = c == '"';
    } else if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      const long unit = escapedUnit(text, i);
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        const long next = escapedUnit(text, i + 6);
        if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80) {  // an escaped ASCII character
        out.append(text.substr(i, 2));
        i += 2;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::string typeName(Kind kind, const Table* element) {
  switch (kind) {
    case Kind::text: return "string";
    case Kind::integer: return "int64";
    case Kind::flag: return "bool";
    case Kind::record: return std::string(element->name);
    case Kind::textList: return "list of string";
    case Kind::recordList: return "list of " + std::string(element->name);
  }
  return "value";
}

// Walks the field tables along the parser's events. Containers are tracked on an explicit stack (the
// parser itself does not recurse either), so deep nesting cannot exhaust the call stack. A type error is
// remembered and the offending value skipped, so that a syntax error further on still takes precedence.
class Decoder : public nlohmann::json_sax<json> {
 public:
  Decoder(void* root, const Table& table, std::vector<UnknownKey>* unknown)
      : root_(root), rootTable_(table), unknown_(unknown) {}

  MaybeError result() const { return syntaxError_ ? syntaxError_ : typeError_; }

  bool null() override {
    const Slot s = next();
    if (isList(s)) s.list->setAbsent(s.target);
    return true;  // scalars and records keep what they hold
  }

  bool boolean(bool value) override {
    const Slot s = next();
    if (accepts(s, Kind::flag)) {
      *static_cast<bool*>(s.target) = value;
    } else {
      mismatch(s, "bool");
    }
    return true;
  }

  bool number_integer(number_integer_t value) override { return integer(value, std::to_string(value)); }

  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return number(std::to_string(value));
    return integer(static_cast<int64_t>(value), std::to_string(value));
  }

  bool number_float(number_float_t, const string_t& text) override { return number(text); }
  // sax_parse compiles its reader of binary formats too, which passes a std::string here; JSON text never
  // reaches it. A template, so that the library's calls with a literal still go to the override.
  template <std::same_as<std::string> Text>
  bool number_float(number_float_t, const Text& text) {
    return number(text);
  }

  bool string(string_t& value) override {
    const Slot s = next();
    if (accepts(s, Kind::text)) {
      std::string& target = *static_cast<std::string*>(s.target);
      if (target.capacity() < value.size()) wipeSecret(target);  // a text decoded over another one
      target.assign(value.data(), value.size());
    } else {
      mismatch(s, "string");
    }
    return true;
  }

  bool binary(binary_t&) override { return true; }  // not produced by the JSON lexer

  bool start_object(std::size_t) override {
    if (tooDeep()) return false;
    const Slot s = next();
    if (s.where == Slot::Root) {
      stack_.push_back({Frame::Record, root_, &rootTable_});
    } else if (accepts(s, Kind::record)) {
      stack_.push_back({Frame::Record, s.target, s.element, nullptr, false, s.step});
    } else {
      mismatch(s, "object");
      stack_.push_back({Frame::Skip});
    }
    return true;
  }

  bool key(string_t& key) override {
    Frame& top = stack_.back();
    if (top.type != Frame::Record) return true;
    top.pending = find(*top.table, key);
    if (top.pending == nullptr && unknown_ != nullptr) noteUnknown(key, *top.table);
    return true;
  }

  bool end_object() override {
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    if (tooDeep()) return false;
    const Slot s = next();
    if (isList(s)) {
      // Decoding again over a present list decodes each element over the one already at its index.
      s.list->makePresent(s.target);
      stack_.push_back({Frame::List, s.target, s.element, s.list, s.kind == Kind::textList, s.step});
    } else {
      mismatch(s, "array");
      stack_.push_back({Frame::Skip});
    }
    return true;
  }

  bool end_array() override {
    const Frame& top = stack_.back();
    if (top.type == Frame::List) top.list->truncate(top.target, top.count);
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string text = ex.what();
    const size_t prefixEnd = text.find("] ");  // drop the library's "[json.exception.parse_error.101] "
    if (text.rfind("[json.exception.", 0) == 0 && prefixEnd != std::string::npos) text.erase(0, prefixEnd + 2);
    syntaxError_ = Error{"json: " + text};
    return false;
  }

 private:
  // How a value was reached from its container: by a field's key or as a list element. The path for a
  // message is built from these only when a message is needed.
  struct Step {
    std::string_view key;
    long index = -1;
  };

  struct Frame {
    enum Type { Record, List, Skip } type;
    void* target = nullptr;
    const Table* table = nullptr;              // Record: the record's table; List: the element's table
    const fields::ListAccess* list = nullptr;  // List
    bool texts = false;                        // List: a list of strings
    Step step;
    const Field* pending = nullptr;  // Record: the field the next value fills (none: skip it)
    size_t count = 0;                // List: elements decoded so far
  };

  // Where the next value goes: the top-level record (kind unset), a field or list element, or nowhere.
  struct Slot {
    enum Where { Root, Value, Skip } where;
    Kind kind = Kind::text;
    void* target = nullptr;
    const Table* element = nullptr;
    const fields::ListAccess* list = nullptr;
    Step step;
  };

  Slot next() {
    if (stack_.empty()) return {Slot::Root};
    Frame& top = stack_.back();
    switch (top.type) {
      case Frame::Skip: return {Slot::Skip};
      case Frame::Record: {
        const Field* f = top.pending;
        top.pending = nullptr;
        if (f == nullptr) return {Slot::Skip};
        return {Slot::Value, f->kind, f->locate(top.target), f->element, f->list, {f->key}};
      }
      case Frame::List: {
        const size_t index = top.count++;
        void* element =
            index < top.list->size(top.target) ? top.list->mutableAt(top.target, index) : top.list->append(top.target);
        return {Slot::Value, top.texts ? Kind::text : Kind::record, element, top.table,
                nullptr,     {{}, static_cast<long>(index)}};
      }
    }
    return {Slot::Skip};
  }

  // Exact key first, then the first key equal under case folding.
  static const Field* find(const Table& table, std::string_view key) {
    for (const Field& f : table.fields) {
      if (f.key == key) return &f;
    }
    for (const Field& f : table.fields) {
      if (equalFold(f.key, key)) return &f;
    }
    return nullptr;
  }

  // Every open container costs a frame, so a text of nothing but "[" would otherwise take memory in
  // proportion to its length. No configuration comes near this depth.
  bool tooDeep() {
    if (stack_.size() < kMaxDepth) return false;
    syntaxError_ = Error{"json: nesting deeper than " + std::to_string(kMaxDepth) + " levels"};
    return true;
  }

  static bool accepts(const Slot& s, Kind kind) { return s.where == Slot::Value && s.kind == kind; }
  static bool isList(const Slot& s) { return accepts(s, Kind::textList) || accepts(s, Kind::recordList); }

  bool integer(int64_t value, const std::string& text) {
    const Slot s = next();
    if (accepts(s, Kind::integer)) {
      *static_cast<int64_t*>(s.target) = value;
    } else {
      mismatch(s, "number " + text);
    }
    return true;
  }

  // A number that is not an int64: a fraction, an exponent or out of range.
  bool number(std::string_view text) {
    mismatch(next(), "number " + std::string(text));
    return true;
  }

  // "tunnels[0].listen.port": the steps of the open containers, then the value's own.
  std::string pathTo(const Step& last) const {
    std::string path;
    const auto append = [&path](const Step& step) {
      if (step.index >= 0) {
        path += "[" + std::to_string(step.index) + "]";
      } else if (!step.key.empty()) {
        if (!path.empty()) path += '.';
        path += step.key;
      }
    };
    for (const Frame& f : stack_) append(f.step);
    append(last);
    return path;
  }

  void mismatch(const Slot& s, const std::string& what) {
    if (s.where == Slot::Skip || typeError_) return;
    if (s.where == Slot::Root) {
      typeError_ = Error{"json: cannot unmarshal " + what + " into value of type " + std::string(rootTable_.name)};
    } else {
      typeError_ = Error{"json: cannot unmarshal " + what + " into field " + pathTo(s.step) + " of type " +
                         typeName(s.kind, s.element)};
    }
  }

  // Where the open record stands, in words: "tunnel 0 listen" (a list's key loses its plural "s" before an
  // element's number); and the number of the tunnel it belongs to.
  void noteUnknown(std::string_view key, const Table& table) {
    UnknownKey unknown{std::string(key), {}, -1, {}};
    for (size_t i = 1; i < stack_.size(); ++i) {
      const Step& step = stack_[i].step;
      if (step.index >= 0) {
        if (!unknown.where.empty() && unknown.where.back() == 's') unknown.where.pop_back();
        unknown.where += " " + std::to_string(step.index);
        if (i == 2 && stack_[1].step.key == "tunnels") unknown.tunnel = step.index;
      } else if (!step.key.empty()) {
        if (!unknown.where.empty()) unknown.where += ' ';
        unknown.where += step.key;
      }
    }
    for (const Field& f : table.fields) unknown.known.push_back(f.key);
    unknown_->push_back(std::move(unknown));
  }

  void* root_;
  const Table& rootTable_;
  std::vector<UnknownKey>* unknown_;
  std::vector<Frame> stack_;
  MaybeError typeError_, syntaxError_;
};

MaybeError decode(std::string_view text, void* root, const Table& table, std::vector<UnknownKey>* unknown = nullptr) {
  // The lexer would skip a byte order mark; it is no JSON white space, so it is refused like any other byte.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Error{"json: parse error at line 1, column 1: syntax error while parsing value - byte order mark"};
  }
  Decoder decoder(root, table, unknown);
  SecretText input;  // a copy of the whole text, pass phrases and keys included
  MaybeError failed;
  try {
    input = sanitize(text);
    json::sax_parse(SecretCharIterator(input.data()), SecretCharIterator(input.data() + input.size()), &decoder);
  } catch (const std::bad_alloc&) {
    failed = Error{"json: out of memory"};
  } catch (const std::exception& ex) {
    failed = Error{std::string("json: ") + ex.what()};
  }
  return failed ? failed : decoder.result();
}

}  // namespace

MaybeError decodeConfig(std::string_view json, Config& into, std::vector<UnknownKey>* unknownKeys) {
  return decode(json, &into, fields::configTable(), unknownKeys);
}

MaybeError decodeConfig(std::string_view json, file_form::Config& into) {
  return decode(json, &into, fields::fileConfigTable());
}

}  // namespace ferrygate
