// SPDX-License-Identifier: BSD-2-Clause
// config/load_files.h — reads every certificate, key, CA and ticket-key file the configuration names into
// `config`, tests each certificate with its key (prompting for pass phrases), and ends the process for a
// tunnel whose files fail; and the same loading for a configuration read again while the tunnels run.
#pragma once
#include <functional>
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

// One problem the configuration check met while loading: its tunnel (-1 for the configuration's own files),
// the exit status the start would have ended with, and the start's report on one line.
struct LoadProblem {
  long tunnel;
  int status;  // the status a start would end with; 0 for a warning
  std::string text;
};

// Loads the files of every tunnel of `records` as loadFiles does, but goes on past a failing tunnel and never
// ends the process: each problem goes to `note`. Prompts for pass phrases only when `prompt`; without it, a
// key with no pass phrase is refused with a text that says so.
void checkLoadFiles(Config& records, const std::string& configFile, bool prompt,
                    const std::function<void(const LoadProblem&)>& note);

}  // namespace ferrygate
