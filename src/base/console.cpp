#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace ferrygate {

namespace {

struct Kind {
  const char* label;
  const char* labelColour;
  const char* textColour;
};

Kind kindOf(int status, bool fatal) {
  if (status == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
  if (!fatal) return {"WARNING: ", "38;5;166", "38;5;208"};
  return {"ABORTED: ", "38;5;124", "38;5;9"};
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // console write failures are not reported
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string buildMessage(int status, bool fatal, bool plain, std::string_view format, const FormatArgs& args,
                         std::string_view suffix) {
  const Kind kind = kindOf(status, fatal);
  if (plain) {
    return std::string(kind.label) + formatText(format, args) + std::string(suffix) + "\n";
  }
  std::string coloured(format);
  const std::string resume = std::string("\x1b[") + kind.textColour + "m";
  replaceAll(coloured, "%s", "\x1b[38;5;32m%s" + resume);
  replaceAll(coloured, "%d", "\x1b[38;5;36m%d" + resume);
  replaceAll(coloured, "%v", "\x1b[38;5;2m%v" + resume);
  return std::string("\x1b[") + kind.labelColour + ";1m" + kind.label + "\x1b[0;" + kind.textColour + "m" +
         formatText(coloured, args) + std::string(suffix) + "\x1b[0m\n";
}

void OutputError(bool fatal, int status, bool plain, std::string_view format, const FormatArgs& args) {
  writeStderr(buildMessage(status, fatal, plain, format, args));
  if (fatal) exitWithNewline(status);
}

bool CheckError(const std::optional<Error>& error, bool fatal, int status, bool plain, std::string_view format,
                const FormatArgs& args) {
  if (!error) return false;
  const std::string suffix =
      plain ? "\n         Error: " + error->text + "."
            : "\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196m" + error->text + "\x1b[38;5;196m.";
  writeStderr(buildMessage(status, fatal, plain, format, args, suffix));
  if (fatal) exitWithNewline(status);
  return true;
}

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

void exitWithNewline(int status) {
  writeStdout("\n");
  ::_exit(status);
}

}  // namespace ferrygate
