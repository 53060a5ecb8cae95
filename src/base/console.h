// base/console.h — the console message writer: every report of the system reaches standard error here,
// coloured or plain, in one write; a fatal report ends the process with its status.
#pragma once
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace ferrygate {

// Status -1 marks a warning (any non-zero status that is not fatal). The label is chosen from status and
// fatal flag: SUCCESS for status 0, WARNING for a non-fatal other status, ABORTED for a fatal one.
inline constexpr int kWarning = -1;

// Writes one message; when `fatal`, then writes "\n" on standard output and ends the process with `status`
// at once (no unwinding, no destructors, other threads not told).
void OutputError(bool fatal, int status, bool plain, std::string_view format, const FormatArgs& args = {});

// Nothing when `error` is none (returns false, even when fatal). Otherwise the OutputError message with the
// error's text appended as "Error: <text>." and returns true (or ends the process when fatal).
bool CheckError(const std::optional<Error>& error, bool fatal, int status, bool plain, std::string_view format,
                const FormatArgs& args = {});

// The message text OutputError writes (without writing it); `suffix` is appended after the filled format.
std::string buildMessage(int status, bool fatal, bool plain, std::string_view format, const FormatArgs& args,
                         std::string_view suffix = {});

// Whole-text writes on standard output / error, one write call each (retried on partial writes).
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// "\n" on standard output, then the end of the process with `status`.
[[noreturn]] void exitWithNewline(int status);

}  // namespace ferrygate
