// SPDX-License-Identifier: BSD-2-Clause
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
  std::string path;  // while the file still has a name after a failure, for the caller to remove; else empty
  int fd = -1;       // success: a read-only descriptor of the file, which has no name any more
  MaybeError error;
};

// Creates prefix + random digits in the temporary directory exclusively, at 0600 and owned by this process's
// user, writes `data`, opens the file again read-only (for a daemon to inherit: no close-on-exec) and
// removes its name; only then sets `mode` and the owner through the descriptor. The file never has a name
// while another user could open it. A failure before the name is gone returns the path with the error.
TempFile CreateTempByData(std::string_view data, unsigned mode, uint32_t uid, uint32_t gid, const std::string& prefix);

// Removes `path` when it lies under the temporary directory, both made absolute and cleaned lexically the
// same way (no links are followed); otherwise does nothing.
MaybeError DeleteTempFiles(const std::string& path);

}  // namespace ferrygate
