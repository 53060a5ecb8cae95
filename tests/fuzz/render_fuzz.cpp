// ColorJSON and PlainJSON over arbitrary text and widths: both end, and the coloured form without its
// colour sequences and final line feed is the plain form.
#include "display/render.h"
#include "fuzz_input.h"

using namespace ferrygate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput input(data, size);
  const int width = input.byte();
  const std::string_view text = input.rest();
  const std::string coloured = ColorJSON(text, "", width);
  const std::string plain = PlainJSON(text, width);
  if (text.find('\x1b') != std::string_view::npos) return 0;  // the input's own escapes would be stripped too
  std::string stripped;
  for (size_t at = 0; at < coloured.size(); ++at) {
    if (coloured[at] != '\x1b') {
      stripped += coloured[at];
      continue;
    }
    at = coloured.find('m', at);
    FUZZ_CHECK(at != std::string::npos);
  }
  FUZZ_CHECK(!stripped.empty() && stripped.back() == '\n');
  stripped.pop_back();
  FUZZ_CHECK(stripped == plain);
  return 0;
}
