// config/load_files.h — reads every certificate, key, CA and ticket-key file the configuration names into
// `config`, tests each certificate with its key (prompting for pass phrases), and ends the process for a
// tunnel whose files fail.
#pragma once
#include "base/error.h"
#include "config/model.h"

namespace ferrygate {

void loadFiles();

// Reads the listen side's ticket-key file (its name resolved like the others) into TicketKeysData and checks
// it; without a file name TicketKeysData is left empty. An unreadable or malformed file is the error, and
// nothing of it is kept.
MaybeError loadTicketKeys(TCPListen& listen);

}  // namespace ferrygate
