// SPDX-License-Identifier: BSD-2-Clause
// parseProxyHeader over arbitrary bytes: it ends, never claims bytes it was not given or a header larger than
// the bounds, says the same of every longer input once complete, and what it read writes back to a header
// that parses to the same addresses.
#include "fuzz_input.h"
#include "proxy/proxy_header.h"

using namespace ferrygate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::FuzzInput input(data, size);
  const std::string_view bytes = input.rest();
  const ProxyParseResult result = parseProxyHeader(bytes);
  if (result.status == ProxyParse::needMore) FUZZ_CHECK(bytes.size() < kProxyV2MaxSize);
  if (result.status != ProxyParse::complete) return 0;
  const ProxyHeader& header = result.header;
  FUZZ_CHECK(header.size > 0 && header.size <= bytes.size());
  FUZZ_CHECK(header.size <= (header.version == 1 ? kProxyV1MaxSize : kProxyV2MaxSize));
  // The header alone is the same header: nothing after it was looked at.
  const ProxyParseResult alone = parseProxyHeader(bytes.substr(0, header.size));
  FUZZ_CHECK(alone.status == ProxyParse::complete && alone.header.size == header.size);
  // Any shorter prefix asks for more.
  FUZZ_CHECK(parseProxyHeader(bytes.substr(0, header.size - 1)).status == ProxyParse::needMore);
  if (!header.addressed) return 0;
  FUZZ_CHECK(header.source.ipv6 == header.destination.ipv6);
  for (const std::string& written : {writeProxyV1(header.source, header.destination),
                                     writeProxyV2(header.source, header.destination, header.tlvs)}) {
    const ProxyParseResult again = parseProxyHeader(written);
    FUZZ_CHECK(again.status == ProxyParse::complete && again.header.size == written.size());
    FUZZ_CHECK(again.header.source == header.source && again.header.destination == header.destination);
    if (again.header.version == 2) FUZZ_CHECK(again.header.tlvs == header.tlvs);
  }
  return 0;
}
