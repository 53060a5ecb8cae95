// SPDX-License-Identifier: BSD-2-Clause
// Bounds on what reading a configuration may take: the preprocessed text over all included files, and
// allocation failures, which come back as errors instead of ending the process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "base/files.h"
#include "config/json_reader.h"
#include "config/preprocess.h"
#include "support/case_name.h"
#include "support/process.h"
#include "support/sanitized.h"

namespace ferrygate {
namespace {

using test::TempDir;

TEST(PreprocessLimits, AFileIncludedOverAndOverCannotGrowTheResultPast16MiB) {
  TempDir dir;
  const std::string quarter = dir.write("quarter.json", std::string((size_t{4} << 20) - 64, ' ') + "1");
  const std::string main = dir.file("main.json");
  std::string text = "[";
  for (int i = 0; i < 4; ++i) text += "\n%quarter.json\n,";
  const Result<std::string> four = PreprocessJson(text + "\n1]", main);
  ASSERT_TRUE(four) << four.error().text;  // four times just under 4 MiB: within the bound
  const Result<std::string> five = PreprocessJson(text + "\n%quarter.json\n]", main);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().text, "Preprocessed text larger than 16 MiB in line 1 of file " + quarter);
}

// The address space the process uses now, from /proc/self/statm (in pages).
rlim_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

struct StarvedCase {
  const char* name;
  std::function<std::string(const std::string& path, const std::string& text)> run;  // the error text
  std::string expected;                                                              // "$" stands for the path
};
void PrintTo(const StarvedCase& c, std::ostream* os) { *os << c.name; }  // the case name in ctest's list

class StarvedRead : public testing::TestWithParam<StarvedCase> {};

// Each step runs with just a few MiB of address space left, in a child: it must report an error and
// return, where an uncaught std::bad_alloc would abort (status 134).
TEST_P(StarvedRead, ReportsOutOfMemoryAsAnError) {
  if (test::kSanitized) GTEST_SKIP() << "the sanitizers need far more address space than the limit leaves";
  if (addressSpaceInUse() == 0) GTEST_SKIP() << "no /proc/self/statm";
  TempDir dir;
  const std::string text = "{\"user\": \"" + std::string(size_t{12} << 20, 'u') + "\"}";
  const std::string path = dir.write("c.json", text);
  const StarvedCase& c = GetParam();
  const test::RunResult r = test::runInChild([&] {
    const rlim_t limit = addressSpaceInUse() + (rlim_t{4} << 20);
    const rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) return 2;
    const std::string error = c.run(path, text);
    return ::write(STDOUT_FILENO, error.data(), error.size()) == static_cast<ssize_t>(error.size()) ? 0 : 3;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, test::withPath(c.expected, path));
}

std::string errorText(const MaybeError& err) { return err ? err->text : "no error"; }

INSTANTIATE_TEST_SUITE_P(Steps, StarvedRead,
                         testing::Values(StarvedCase{"Read",
                                                     [](const std::string& path, const std::string&) {
                                                       const Result<std::string> read =
                                                           readFileText(path, FileKinds::regular);
                                                       return read ? std::string("no error") : read.error().text;
                                                     },
                                                     "read $: out of memory"},
                                         StarvedCase{"Preprocess",
                                                     [](const std::string& path, const std::string& text) {
                                                       const Result<std::string> json = PreprocessJson(text, path);
                                                       return json ? std::string("no error") : json.error().text;
                                                     },
                                                     "Out of memory while preprocessing file $"},
                                         StarvedCase{"Decode",
                                                     [](const std::string&, const std::string& text) {
                                                       Config config;
                                                       return errorText(decodeConfig(text, config));
                                                     },
                                                     "json: out of memory"}),
                         test::ByCaseName());

}  // namespace
}  // namespace ferrygate
