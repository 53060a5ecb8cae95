// SPDX-License-Identifier: BSD-2-Clause
// X509KeyPair over arbitrary certificate PEM, key PEM and pass phrase (NUL-separated), which covers the
// PEM reader, the legacy decryption of "DEK-Info" blocks and the key decoders.
#include "config/keypair.h"
#include "fuzz_input.h"

using namespace ferrygate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::FuzzInput input(data, size);
  const std::vector<std::string_view> parts = input.parts(3);
  const std::string_view cert = parts[0];
  const std::string_view key = parts.size() > 1 ? parts[1] : std::string_view{};
  const std::string_view passphrase = parts.size() > 2 ? parts[2] : std::string_view{};
  const Result<KeyPair> pair = X509KeyPair(cert, key, passphrase);
  if (pair) FUZZ_CHECK(!pair.value().Chain.empty() && pair.value().Key);
  return 0;
}
