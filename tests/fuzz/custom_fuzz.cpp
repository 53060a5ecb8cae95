// SPDX-License-Identifier: BSD-2-Clause
// applyCustom over arbitrary settings text: it ends, and whatever it accepted stays within the ranges
// the TLS context builders rely on.
#include "config/custom.h"
#include "fuzz_input.h"

using namespace ferrygate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::FuzzInput input(data, size);
  CustomSettings settings;
  const MaybeError error = applyCustom(input.rest(), settings);
  if (error) FUZZ_CHECK(!error->text.empty());
  for (uint16_t version : {settings.minVersion, settings.maxVersion}) {
    FUZZ_CHECK(version == 0 || (version >= 0x0300 && version <= 0x0304));
  }
  if (settings.cipherSuites) {
    for (uint16_t id : *settings.cipherSuites) {
      bool known = false;
      for (const CipherSuiteName& suite : cipherSuiteIds()) known = known || suite.id == id;
      FUZZ_CHECK(known);
    }
  }
  return 0;
}
