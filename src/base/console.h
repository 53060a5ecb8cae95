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

// The reports the rest of the system makes, coloured unless --mono was given.
// "SUCCESS: ..." (status 0).
void success(std::string_view format, const FormatArgs& args = {});
// "WARNING: ..."; the process goes on.
void warn(std::string_view format, const FormatArgs& args = {});
// "ABORTED: ...", then the end of the process with `status`.
[[noreturn]] void fatal(int status, std::string_view format, const FormatArgs& args = {});
// The warning with the error's text appended, when there is an error; returns whether there was one.
bool warnIf(const MaybeError& error, std::string_view format, const FormatArgs& args = {});
// The fatal report with the error's text appended, when there is an error; returns only when there is none.
void fatalIf(const MaybeError& error, int status, std::string_view format, const FormatArgs& args = {});

// Whole-text writes on standard output / error, one write call each (retried on partial writes).
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// "\n" on standard output, then the end of the process with `status`.
[[noreturn]] void exitWithNewline(int status);

}  // namespace ferrygate
