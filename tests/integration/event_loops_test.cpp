// SPDX-License-Identifier: BSD-2-Clause
// The workers' event loops at the start: a system that refuses them (a seccomp profile that forbids
// io_uring, no descriptor left for an epoll instance) ends the start with a report, not an abort.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/daemon.h"
#include "support/net.h"
#include "support/sanitized.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

TEST(EventLoops, ARefusedLoopEndsTheStartWithItsError) {
  if (kSanitized) GTEST_SKIP() << "a preloaded library would come before the sanitizer's runtime";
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
