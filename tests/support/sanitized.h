// SPDX-License-Identifier: BSD-2-Clause
// tests/support/sanitized.h — whether this build runs under AddressSanitizer or ThreadSanitizer, for the
// few tests a sanitizer's runtime cannot run (preloaded libraries, tight address-space limits).
#pragma once

namespace ferrygate::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

}  // namespace ferrygate::test
