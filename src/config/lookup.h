// config/lookup.h — finding and reading the configuration file into `config`, and the two directory
// lookups the search needs.
#pragma once
#include <string>
#include <vector>

#include "base/error.h"
#include "config/model.h"

namespace ferrygate {

// The report of a configuration file that cannot be read (with the path as read).
inline constexpr const char* kConfigReadFailed = "Failed to read configuration file: %s.";

// Reads, preprocesses and decodes the file at `path` into `into`; `path` and the names of the files it
// includes become `into.SourceFiles`, and the included names are also added to `includedFiles` when given.
MaybeError ReadConfigFile(Config& into, const std::string& path, std::vector<std::string>* includedFiles = nullptr);

// Fills `config` and `configPath` from --config or the default locations; ends the process on failure.
void readConfig();

// The current user's home directory: HOME, else `getent passwd <uid>`, else `sh -c "cd && pwd"`.
Result<std::string> HomeDir();
// The directory of the running executable, located from the first command-line word through PATH. The
// hand-off finds the daemon's executable by its own, stricter lookup (app/executable.h).
Result<std::string> ExecDir();

}  // namespace ferrygate
