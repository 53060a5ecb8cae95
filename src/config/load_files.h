// config/load_files.h — reads every certificate, key, CA and ticket-key file the configuration names into
// `config`, tests each certificate with its key (prompting for pass phrases), and ends the process for a
// tunnel whose files fail; and the same loading for a configuration read again while the tunnels run.
#pragma once
#include <string>

#include "base/error.h"
#include "config/model.h"

namespace ferrygate {

void loadFiles();

// Reads the listen side's ticket-key file (its name resolved like the others) into TicketKeysData and checks
// it; without a file name TicketKeysData is left empty. An unreadable or malformed file is the error, and
// nothing of it is kept.
MaybeError loadTicketKeys(TCPListen& listen);

// Loads the files of `records` as loadFiles does, with relative names taken from the directory of
// `configFile`, but without a terminal: pass phrases come only from the records, and the first problem is
// the returned error instead of a report.
MaybeError loadFilesWithoutPrompts(Config& records, const std::string& configFile);

}  // namespace ferrygate
