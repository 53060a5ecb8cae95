// SPDX-License-Identifier: BSD-2-Clause
// config/secret_files.h — what other users may do with a file that holds a secret (a private key, ticket
// keys, a configuration with a pass phrase): one that they can read is warned about, one that they can write
// is refused, as sshd refuses its keys. Group bits stay the administrator's choice (root:ssl-cert 0640).
#pragma once
#include <string>

#include "base/error.h"
#include "config/model.h"

namespace ferrygate {

// Warns "%s holds secrets but is readable by other users (mode %s)." (mode in octal) when the "other" read
// bit is set, and returns the refusal, naming file and mode, when the "other" write bit is. Only a regular
// file is judged, its status taken following links as it is read: another kind (a device, a pipe) and a
// file whose status cannot be taken pass, since the read refuses or reports them.
MaybeError checkSecretFile(const std::string& path);

// Whether the records hold a pass phrase on either side: then the files they were read from hold it too.
bool holdsPassphrase(const Config& records);

}  // namespace ferrygate
