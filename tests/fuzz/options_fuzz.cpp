// SPDX-License-Identifier: BSD-2-Clause
// The option scanner over arbitrary argument lists (NUL-separated): it ends, and it either fails with one
// of its error lines or yields values, never both.
#include "app/options.h"
#include "fuzz_input.h"

using namespace ferrygate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::FuzzInput input(data, size);
  std::vector<std::string> args;
  for (std::string_view part : input.parts(64)) args.emplace_back(part);
  const ScanOutcome outcome = scanArguments(args);
  if (outcome.failure) {
    const std::string& line = *outcome.failure;
    FUZZ_CHECK(line.starts_with("bad flag syntax: ") || line.starts_with("flag provided but not defined: -") ||
               line.starts_with("invalid boolean value ") || line.starts_with("flag needs an argument: -"));
    FUZZ_CHECK(!outcome.listingAsked);
  }
  return 0;
}
