// SPDX-License-Identifier: BSD-2-Clause
// The workers' event loops at the start: a system that refuses them (a seccomp profile that forbids
// io_uring, no descriptor left for an epoll instance) ends the start with a report, not an abort.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/daemon.h"
#include "support/net.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// A preloaded library would come before a sanitizer's runtime, which refuses to start then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

TEST(EventLoops, ARefusedLoopEndsTheStartWithItsError) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build";
  Server backend{echoBack};
  Daemon daemon(configJson({tunnelJson(freePort(), backend.port())}), {"--mono"}, {{"LD_PRELOAD", REFUSE_EVENT_LOOPS}});
  ASSERT_EQ(daemon.child().wait(10s), 4) << daemon.child().err();
  EXPECT_NE(daemon.child().err().find("ABORTED: Failed to start the workers.\n"
                                      "         Error: create event loop: operation not permitted.\n"),
            std::string::npos)
      << daemon.child().err();
}

}  // namespace
}  // namespace ferrygate::test
