// SPDX-License-Identifier: BSD-2-Clause
// daemon/reload.h — reading the configuration again while the tunnels run, and making it the running one
// without a gap: listeners of unchanged addresses are kept, new ones are open before anything changes.
#pragma once
#include <string>
#include <vector>

#include "base/error.h"
#include "config/model.h"
#include "net/workers.h"

namespace ferrygate {

// Reads, decodes and loads the configuration file at `path` as a start does, but without a terminal (pass
// phrases only from the file) and without ending the process; the names of the included files are added to
// `includedFiles`. The caller wipes the key texts of the result once the tunnels are built from it.
Result<Config> readConfigAgain(const std::string& path, std::vector<std::string>& includedFiles);

// Builds the settings of every tunnel of `fresh` and opens the listeners of new listen addresses; only when
// all of that worked, the listeners of kept addresses hand the new settings to their next clients, the
// new listeners start accepting and those of removed tunnels close (their relays go on). On an error
// nothing has changed.
MaybeError commitTunnels(const Config& fresh, Workers& workers);

}  // namespace ferrygate
