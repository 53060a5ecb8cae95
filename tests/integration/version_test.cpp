/*
 * Runs the program with --version and --mono and checks the exit status and the name it prints.
 */
#include <gtest/gtest.h>

#include "support/process.h"

namespace ferrygate::test {
namespace {

TEST(Binary, VersionEndsWithStatusZero) {
  const RunResult r = RunProgram({.args = {"--version", "--mono"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("FerryGate"), std::string::npos);
}

}  // namespace
}  // namespace ferrygate::test
