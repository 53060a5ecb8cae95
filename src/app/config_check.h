// SPDX-License-Identifier: BSD-2-Clause
// app/config_check.h — the --check mode: everything a normal start checks, and the mistakes only an
// administrator's test should name, reported as findings; it stops before listening and before the hand-off.
#pragma once

namespace ferrygate {

// Reads the configuration as readConfig does, then reports (config/, app/check_report.h): keys that fill no
// field, the checks of the optional keys, the loading of every named file (pass phrases prompted for only
// on a terminal), certificate dates, the daemon user's access to what a reload reads, each tunnel's TLS
// settings and listen address, and weak TLS settings. Ends the process.
[[noreturn]] void runConfigCheck();

}  // namespace ferrygate
