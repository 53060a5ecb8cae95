// app/temp_files.h — the private hand-off file in the temporary directory: exclusive creation with
// given mode and owner, and the removal that only ever touches files inside the temporary directory.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrygate {

// TMPDIR when set and not empty, else "/tmp".
std::string tempDirectory();

struct TempFile {
  std::string path;  // empty when no file was created
  MaybeError error;
};

// Creates prefix + random digits in the temporary directory exclusively (0600), writes `data`, closes it,
// then sets `mode` and the owner. The path comes back with every error after the file exists.
TempFile CreateTempByData(std::string_view data, unsigned mode, uint32_t uid, uint32_t gid, const std::string& prefix);

// Opens the hand-off file at `path` for a daemon to inherit and removes its name. The name lies in a directory
// others may write to and the file may already belong to the daemon's user, so the file opened must be no
// link and must hold exactly `expected`; otherwise it is refused.
Result<int> openAndUnlink(const std::string& path, std::string_view expected);

// Removes `path` when, cleaned lexically, it lies under the temporary directory; otherwise does nothing.
MaybeError DeleteTempFiles(const std::string& path);

}  // namespace ferrygate
