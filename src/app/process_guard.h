// SPDX-License-Identifier: BSD-2-Clause
// app/process_guard.h — process-wide protections taken at start-up: standard descriptors that are never
// left closed, and the memory of a process holding keys kept away from other processes and core files.
#pragma once
#include "base/error.h"

namespace ferrygate {

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so no file opened later (a
// hand-off file, an eventfd) can take a standard descriptor's place and receive the console's output.
// Runs before anything else opens a descriptor; a failure ends the process with status 4 (it cannot be
// reported: standard error may be closed).
void openMissingStandardFiles();

// Makes this process non-dumpable (its memory and environment are then closed to other processes of its
// user, and it writes no core file) and sets both core-size limits to 0, which its children inherit.
MaybeError protectProcessMemory();

}  // namespace ferrygate
