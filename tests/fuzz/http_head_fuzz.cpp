// SPDX-License-Identifier: BSD-2-Clause
// parseHttpHead over arbitrary bytes: it ends, never reads past what it was given, and what it reports
// complete fits the limit and reads the same when more bytes follow.
#include "fuzz_input.h"
#include "observe/http_head.h"

using namespace ferrygate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::FuzzInput input(data, size);
  const std::string_view bytes = input.rest();
  const HttpHead head = parseHttpHead(bytes);
  if (head.state == HeadState::tooLarge) FUZZ_CHECK(bytes.size() >= kMaxHttpHead);
  if (head.state != HeadState::complete) return 0;
  FUZZ_CHECK(head.size <= kMaxHttpHead && head.size <= bytes.size());
  FUZZ_CHECK(!head.method.empty() && !head.target.empty());
  FUZZ_CHECK(head.method.data() >= bytes.data() && head.target.data() + head.target.size() <= bytes.data() + head.size);
  FUZZ_CHECK(bytes.substr(head.size - 4, 4) == "\r\n\r\n");
  // A head already complete does not change with what arrives after it.
  const HttpHead prefix = parseHttpHead(bytes.substr(0, head.size));
  FUZZ_CHECK(prefix.state == HeadState::complete && prefix.size == head.size && prefix.target == head.target);
  return 0;
}
