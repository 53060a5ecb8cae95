// SPDX-License-Identifier: BSD-2-Clause
// config/lookup.h — finding and reading the configuration file into `config`, and the two directory
// lookups the search needs.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "config/model.h"
#include "config/unknown_keys.h"

namespace ferrygate {

// The report of a configuration file that cannot be read (with the path as read).
inline constexpr const char* kConfigReadFailed = "Failed to read configuration file: %s.";

// Reads, preprocesses and decodes the file at `path` into `into`; `path` and the names of the files it
// includes become `into.SourceFiles`, and the included names are also added to `includedFiles` when given.
MaybeError ReadConfigFile(Config& into, const std::string& path, std::vector<std::string>* includedFiles = nullptr);

// Reads, preprocesses and decodes as ReadConfigFile does, without the checks of the optional keys; keys that
// fill no field are noted in `unknownKeys` when given.
MaybeError readConfigRecords(Config& into, const std::string& path, std::vector<std::string>* includedFiles = nullptr,
                             std::vector<UnknownKey>* unknownKeys = nullptr);

// Why no configuration was read: the fatal report a start makes of it (with the error, when there is one).
struct ConfigReadFailure {
  int status;
  std::string format;
  FormatArgs args;
  MaybeError error;
};

// The search of readConfig, with `read` reading one file: --config alone, or the default locations in
// order; sets `configPath` to the file read. The warnings of the directory lookups are reported here.
std::optional<ConfigReadFailure> findConfig(const std::function<MaybeError(const std::string& path)>& read);

// Fills `config` and `configPath` from --config or the default locations; ends the process on failure.
void readConfig();

// The current user's home directory: HOME, else `getent passwd <uid>`, else `sh -c "cd && pwd"`.
Result<std::string> HomeDir();
// The directory of the running executable, located from the first command-line word through PATH. The
// hand-off finds the daemon's executable by its own, stricter lookup (app/executable.h).
Result<std::string> ExecDir();

}  // namespace ferrygate
