// SPDX-License-Identifier: BSD-2-Clause
// The record decoder over arbitrary text, both record forms. What decodes must survive the writer: the
// written text decodes again and writes back to the same text.
#include "config/json_reader.h"
#include "config/json_writer.h"
#include "fuzz_input.h"

using namespace ferrygate;

namespace {

template <typename Record>
void roundTrip(std::string_view text, const JsonLayout& layout) {
  Record first;
  if (decodeConfig(text, first)) return;
  const std::string written = encodeConfig(first, layout);
  Record second;
  FUZZ_CHECK(!decodeConfig(written, second));
  FUZZ_CHECK(encodeConfig(second, layout) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput input(data, size);
  const uint8_t choice = input.byte();
  const JsonLayout layout = choice & 2 ? JsonLayout{false, "    "} : JsonLayout{};
  if (choice & 1) {
    roundTrip<file_form::Config>(input.rest(), layout);
  } else {
    roundTrip<Config>(input.rest(), layout);
  }
  return 0;
}
