// SPDX-License-Identifier: BSD-2-Clause
// base/console.h — the console message writer: every report of the system reaches standard error here,
// coloured or plain, in one write; a fatal report ends the process with its status. The front end writes
// directly; the process that runs the tunnels hands its reports to a writer thread (queueConsoleReports).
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
// at once (no unwinding, no destructors, other threads not told). A fatal message is written directly, after
// the reports queued before it.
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

// Whole-text writes on standard output / error, one write call each (retried on partial writes). Once a
// reader has gone away (EPIPE), nothing more is written to that stream.
void writeStdout(std::string_view text);
// Once reports are queued, this only queues `text` and never waits for the console.
void writeStderr(std::string_view text);

// From here on, standard error is written by one thread of its own: reports wait in a bounded queue, and
// when it is full they are dropped and counted, and a later warning tells how many (in plain form when
// `plain`). Ignores SIGPIPE, so a reader that goes away ends only the console output. Call once, before
// the threads that report exist.
void queueConsoleReports(bool plain);

// "\n" on standard output, then the end of the process with `status`. With reports queued, the queue is
// written out first, and all of it waits no more than a short bound for a console that does not read.
[[noreturn]] void exitWithNewline(int status);

}  // namespace ferrygate
