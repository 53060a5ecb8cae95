// SPDX-License-Identifier: BSD-2-Clause
// parseClientHello over arbitrary bytes: it ends, says the same of every longer input once it has decided,
// asks for more only below the bound, and a name it gives is one a route may be matched with (1 to 255
// bytes, no NUL).
#include "fuzz_input.h"
#include "routes/client_hello.h"

using namespace ferrygate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::FuzzInput input(data, size);
  const std::string_view bytes = input.rest();
  const HelloResult result = parseClientHello(bytes);
  if (result.status == HelloParse::needMore) {
    FUZZ_CHECK(bytes.size() < kClientHelloLimit);
    return 0;
  }
  if (result.status == HelloParse::invalid) {
    FUZZ_CHECK(result.fault != HelloFault::none);
    // A verdict on these bytes holds whatever follows them.
    const std::string longer = std::string(bytes) + "\x16\x03\x01";
    FUZZ_CHECK(parseClientHello(longer).status == HelloParse::invalid);
    return 0;
  }
  const ClientHello& hello = result.hello;
  FUZZ_CHECK(!hello.serverName.empty() && hello.serverName.size() <= 255);
  FUZZ_CHECK(hello.serverName.find('\0') == std::string::npos);
  for (const std::string& protocol : hello.offeredAlpn) FUZZ_CHECK(!protocol.empty() && protocol.size() <= 255);
  const HelloResult again = parseClientHello(std::string(bytes) + "more");
  FUZZ_CHECK(again.status == HelloParse::complete && again.hello.serverName == hello.serverName);
  return 0;
}
