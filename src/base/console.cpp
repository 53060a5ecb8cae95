// SPDX-License-Identifier: BSD-2-Clause
#include "base/console.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "base/console_queue.h"
#include "base/options.h"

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

// The message text a report writes; `suffix` is appended after the filled format.
std::string buildMessage(int status, bool fatal, bool plain, std::string_view format, const FormatArgs& args,
                         std::string_view suffix = {}) {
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

using Clock = ConsoleQueue::Clock;

// How many reports may wait for a stalled console, and how long the end of the process waits for it.
constexpr size_t kQueuedReports = 1024;
constexpr auto kExitBound = std::chrono::seconds(1);

// Standard output and error whose reader has gone away: nothing more is written to them.
std::atomic<bool> readerGone[3];

// Set once, before the threads that report exist; never destroyed (the process ends with _exit).
ConsoleQueue* queue = nullptr;

// One write call per message (retried on partial writes). With a deadline, each call waits for the console
// to take bytes only until then, and no more than PIPE_BUF bytes go at once, so a pipe that has room takes
// them without blocking.
void writeAll(int fd, std::string_view text, std::optional<Clock::time_point> deadline = std::nullopt) {
  while (!text.empty() && !readerGone[fd].load(std::memory_order_relaxed)) {
    size_t size = text.size();
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      pollfd ready = {fd, POLLOUT, 0};
      if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return;
      size = std::min<size_t>(size, PIPE_BUF);
    }
    const ssize_t n = ::write(fd, text.data(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) readerGone[fd] = true;
    if (n <= 0) return;  // console write failures are not reported
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The last words of the process: the reports queued before, then `message`, then "\n" on standard output.
// With the queue running, each stream gets a short bound, so a stalled console cannot keep the process alive
// and a stalled standard error does not cost the line feed on standard output.
[[noreturn]] void endWith(std::string_view message, int status) {
  if (!queue) {
    writeAll(STDERR_FILENO, message);
    writeAll(STDOUT_FILENO, "\n");
    ::_exit(status);
  }
  const Clock::time_point errDeadline = Clock::now() + kExitBound;
  writeAll(STDERR_FILENO, queue->close(errDeadline), errDeadline);
  writeAll(STDERR_FILENO, message, errDeadline);
  writeAll(STDOUT_FILENO, "\n", Clock::now() + kExitBound);
  ::_exit(status);
}

// A fatal report is written directly, after what was queued before it; the others take the usual way.
void report(bool fatal, int status, std::string_view message) {
  if (fatal) endWith(message, status);
  writeStderr(message);
}

}  // namespace

void OutputError(bool fatal, int status, bool plain, std::string_view format, const FormatArgs& args) {
  report(fatal, status, buildMessage(status, fatal, plain, format, args));
}

bool CheckError(const std::optional<Error>& error, bool fatal, int status, bool plain, std::string_view format,
                const FormatArgs& args) {
  if (!error) return false;
  const std::string suffix =
      plain ? "\n         Error: " + error->text + "."
            : "\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196m" + error->text + "\x1b[38;5;196m.";
  report(fatal, status, buildMessage(status, fatal, plain, format, args, suffix));
  return true;
}

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void writeStderr(std::string_view text) {
  if (queue) {
    queue->push(std::string(text));
  } else {
    writeAll(STDERR_FILENO, text);
  }
}

void queueConsoleReports(bool plain) {
  // A reader that has gone away makes writes fail with EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  queue = new ConsoleQueue(
      kQueuedReports, [](std::string_view message) { writeAll(STDERR_FILENO, message); },
      [plain](size_t dropped) {
        return buildMessage(kWarning, false, plain, "%d console messages were dropped.", {dropped});
      });
}

void exitWithNewline(int status) { endWith({}, status); }

void success(std::string_view format, const FormatArgs& args) { OutputError(false, 0, options.mono, format, args); }

void warn(std::string_view format, const FormatArgs& args) { OutputError(false, kWarning, options.mono, format, args); }

void fatal(int status, std::string_view format, const FormatArgs& args) {
  OutputError(true, status, options.mono, format, args);
  ::_exit(status);  // not reached: OutputError ends the process
}

bool warnIf(const MaybeError& error, std::string_view format, const FormatArgs& args) {
  return CheckError(error, false, kWarning, options.mono, format, args);
}

void fatalIf(const MaybeError& error, int status, std::string_view format, const FormatArgs& args) {
  CheckError(error, true, status, options.mono, format, args);
}

}  // namespace ferrygate
