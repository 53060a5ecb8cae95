// app/options.h — the command-line scanner and the mode check; they fill the option values of
// base/options.h once at start-up.
#pragma once

namespace ferrygate {

// Scans the arguments after the program name; option errors end the process (status 2, 0 for -h).
void ScanOptions(int argc, char** argv);
// Refuses more than one mode option (status 1).
void CheckModes();

}  // namespace ferrygate
