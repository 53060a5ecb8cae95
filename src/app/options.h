// SPDX-License-Identifier: BSD-2-Clause
// app/options.h — the command-line scanner and the mode check; they fill the option values of
// base/options.h once at start-up.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"

namespace ferrygate {

// What a scan found: the values, or the option error line ("bad flag syntax: ---x"), or a request for
// the option listing ("-h").
struct ScanOutcome {
  Options values;
  std::optional<std::string> failure;
  bool listingAsked = false;
};

// Scans the arguments that follow the program name, left to right, up to the first non-option or "--".
ScanOutcome scanArguments(const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per option, names in ascending order.
std::string optionListing(std::string_view program);

// Sets programName and the option values from the command line. An option error writes its line and
// the listing on standard error and ends the process with status 2; "-h" writes the listing, status 0.
void scanOptions(int argc, char** argv);

// Refuses more than one mode option (fatal report, status 1).
void checkModes();

}  // namespace ferrygate
