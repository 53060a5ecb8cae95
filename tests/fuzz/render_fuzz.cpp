// SPDX-License-Identifier: BSD-2-Clause
// ColorJSON and PlainJSON over arbitrary text and widths: both end, and the coloured form without its
// colour sequences and final line feed is the plain form (but for the one difference the forms have by
// design, a closing bracket with comma followed by blanks).
#include "display/render.h"
#include "fuzz_input.h"
#include "support/render_forms.h"

using namespace ferrygate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput input(data, size);
  const int width = input.byte();
  const std::string_view text = input.rest();
  const std::string coloured = ColorJSON(text, "", width);
  const std::string plain = PlainJSON(text, width);
  // The input's own escape bytes would be taken for colour sequences.
  if (text.find('\x1b') != std::string_view::npos || test::hasClosingCommaWithBlanksAfter(text)) return 0;
  std::optional<std::string> stripped = test::withoutColour(coloured);
  FUZZ_CHECK(stripped && !stripped->empty() && stripped->back() == '\n');
  stripped->pop_back();
  FUZZ_CHECK(*stripped == plain);
  return 0;
}
