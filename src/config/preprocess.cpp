// SPDX-License-Identifier: BSD-2-Clause
#include "config/preprocess.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "base/c_names.h"
#include "base/files.h"
#include "base/fixed_texts.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/secrets.h"

namespace ferrygate {
namespace {

constexpr size_t kMaxIncludeDepth = 32;
constexpr std::string_view kContinuationMarker = " \\";
constexpr size_t kNoContinuation = SIZE_MAX;  // the continuation column while none is open

// A file by device and inode, so one file reached through another spelling, a link or "..", is still
// recognised as the same file.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

// One preprocessing run, handed down the recursion (there is no global state): the files being read,
// outermost first, each nullopt when its identity is unknown (the outermost text need not come from an
// existing file), and the bytes of text produced over all of them. Those are bounded like a file read, so
// that a file included over and over cannot grow the result without end.
struct ReadingChain {
  std::vector<std::optional<FileId>> files;
  size_t produced = 0;
  std::vector<std::string>* included = nullptr;  // where the caller wants the included files' names
};

// Looks an included file up, refusing everything but a regular file: a directory, and also a FIFO or a
// device, which could block or never end.
Result<FileId> lookUpIncluded(const std::string& name) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return systemError("stat", name, errno);
  if (!S_ISREG(st.st_mode)) return Error{formatText("%s isn't a file", {name})};
  return FileId{st.st_dev, st.st_ino};
}

// The outermost file, when its text came from a regular file: only such a file can be included again.
std::optional<FileId> identify(const std::string& path) {
  const Result<FileId> id = lookUpIncluded(path);
  return id ? std::optional<FileId>(id.value()) : std::nullopt;
}

// The text produced grows line by line, and may hold keys and pass phrases: each buffer it outgrows is wiped.
Result<SecretText> preprocessFile(std::string_view text, const std::string& path, ReadingChain& reading);

// The file named by an include line (the trimmed line after its "%"), preprocessed.
Result<SecretText> includeFile(std::string_view written, const std::string& path, int lineNumber,
                               ReadingChain& reading) {
  const std::string_view trimmed = trimRightBytes(written, "/");
  const std::string name = startsWith(trimmed, "/") ? std::string(trimmed) : joinPath(dirPath(path), trimmed);
  if (MaybeError nul = checkNoNul("include file name", name)) return *nul;
  if (reading.included != nullptr) reading.included->push_back(name);
  const Result<FileId> id = lookUpIncluded(name);
  if (!id) return id.error();

  if (reading.files.empty()) reading.files.push_back(identify(path));
  for (const auto& open : reading.files) {
    if (open == id.value()) {
      return Error{
          formatText("Include cycle in line %d of file %s: %s is already being read", {lineNumber, path, name})};
    }
  }
  if (reading.files.size() > kMaxIncludeDepth) {
    return Error{formatText("Include nesting deeper than %d in line %d of file %s: %s",
                            {static_cast<int>(kMaxIncludeDepth), lineNumber, path, name})};
  }
  Result<std::string> included = readFileText(name, FileKinds::regular);
  if (!included) return included.error();
  reading.files.push_back(id.value());
  Result<SecretText> result = preprocessFile(included.value(), name, reading);
  reading.files.pop_back();
  wipeSecret(included.value());
  return result;
}

// Where the text of a continuation's following lines begins: just after the third double quote (a key and
// an opened string value) unless the text after it ends with a backslash, otherwise just after the first
// double quote, or one past the end of a piece without any.
size_t continuationColumn(std::string_view piece) {
  const size_t first = piece.find('"');
  if (first == std::string_view::npos) return piece.size() + 1;
  const size_t second = piece.find('"', first + 1);
  const size_t third = second == std::string_view::npos ? second : piece.find('"', second + 1);
  if (third != std::string_view::npos && !endsWith(piece.substr(third + 1), "\\")) return third + 1;
  return first + 1;
}

// `text` from byte `column` on; a line shorter than that contributes nothing.
std::string_view fromColumn(std::string_view text, size_t column) {
  return column < text.size() ? text.substr(column) : std::string_view();
}

Result<SecretText> preprocessFile(std::string_view text, const std::string& path, ReadingChain& reading) {
  SecretText result;
  size_t column = kNoContinuation;
  int lineNumber = 0;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;

    const std::string_view trimmed = trimSpace(line);
    const std::string_view kept = trimRightBytes(line, " \t\r\n");
    if (column == kNoContinuation && (startsWith(trimmed, "#") || startsWith(trimmed, "//"))) continue;
    if (column == kNoContinuation && startsWith(trimmed, "%")) {
      Result<SecretText> included = includeFile(trimmed.substr(1), path, lineNumber, reading);
      if (!included) return included.error();
      result += included.value();
      continue;
    }
    std::string_view piece = kept;
    if (endsWith(trimmed, kContinuationMarker)) {
      if (endsWith(piece, kContinuationMarker)) piece.remove_suffix(kContinuationMarker.size());
      if (column == kNoContinuation) {
        column = continuationColumn(piece);
      } else {
        piece = fromColumn(piece, column);
      }
      if (MaybeError err = checkJsonError(result, piece, path, lineNumber)) return *err;
    } else if (column != kNoContinuation) {
      piece = fromColumn(kept, column);  // the closing line of a continuation is not tested
      column = kNoContinuation;
    } else if (MaybeError err = checkJsonError(result, kept, path, lineNumber)) {
      return *err;
    }
    reading.produced += piece.size();
    if (reading.produced > kMaxFileBytes) {
      return Error{formatText("Preprocessed text larger than %d MiB in line %d of file %s",
                              {static_cast<int>(kMaxFileBytes >> 20), lineNumber, path})};
    }
    result += piece;
  }
  return result;
}

// What may come before a line that starts with one of `firstBytes`.
struct DelimiterRule {
  std::string_view firstBytes;
  std::string_view after;  // last bytes of the trimmed previous text that let the line pass
  bool afterNothing;       // an empty previous text passes
  bool afterValue;         // so does a previous text ending in a digit or in true, false or null
  std::string_view message;
};

constexpr DelimiterRule kDelimiterRules[] = {
    {"{[", ",:[", true, false, "Invalid left delimiter ({[) in line %d of file %s"},
    {"\"", ",:[{", true, false, texts::kInvalidQuoteMark},
    {":", "\"", false, false, "Invalid colon (:) in line %d of file %s"},
    {",", "\"]}", true, true, "Invalid comma (,) in line %d of file %s"},
    {"]}", "\"[]{}", true, true, "Invalid right delimiter (}]) in line %d of file %s"},
};

// True when `text` (trimmed at its end only) ends with `word` in any letter case and, trimmed at both ends,
// still holds at least five bytes. The start is trimmed only when white space could decide, so a long
// run of leading blanks is not scanned again for every line.
bool endsWithLiteral(std::string_view text, std::string_view word) {
  if (text.size() < 5 || toLowerAscii(text.substr(text.size() - word.size())) != word) return false;
  const std::string_view before = text.substr(0, text.size() - word.size());
  return word.size() >= 5 || !trimRightSpace(before).empty();
}

}  // namespace

Result<std::string> PreprocessJson(std::string_view text, const std::string& path,
                                   std::vector<std::string>* includedFiles) {
  ReadingChain reading;
  reading.included = includedFiles;
  try {
    const Result<SecretText> result = preprocessFile(text, path, reading);
    if (!result) return result.error();
    return std::string(result.value().data(), result.value().size());  // allocated once, at its size
  } catch (const std::bad_alloc&) {
    return Error{formatText("Out of memory while preprocessing file %s", {path})};
  }
}

MaybeError checkJsonError(std::string_view previous, std::string_view line, const std::string& path, int lineNumber) {
  line = trimSpace(line);
  if (line.empty()) return std::nullopt;
  previous = trimRightSpace(previous);
  for (const DelimiterRule& rule : kDelimiterRules) {
    if (rule.firstBytes.find(line.front()) == std::string_view::npos) continue;
    if (previous.empty()) {
      if (rule.afterNothing) return std::nullopt;
    } else {
      const char last = previous.back();
      if (rule.after.find(last) != std::string_view::npos) return std::nullopt;
      if (rule.afterValue && ((last >= '0' && last <= '9') || endsWithLiteral(previous, "false") ||
                              endsWithLiteral(previous, "true") || endsWithLiteral(previous, "null"))) {
        return std::nullopt;
      }
    }
    return Error{formatText(rule.message, {lineNumber, path})};
  }
  return std::nullopt;
}

}  // namespace ferrygate
