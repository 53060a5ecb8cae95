// SPDX-License-Identifier: BSD-2-Clause
// The reports of the configuration display, tested in a forked child: through the binary the file has
// already been read, preprocessed and decoded once before the display reads it again.
#include "display/show_config.h"

#include <gtest/gtest.h>

#include <string>

#include "base/options.h"
#include "config/model.h"
#include "support/case_name.h"
#include "support/process.h"

namespace ferrygate {
namespace {

struct ReportCase {
  std::string file;
  const char* content;  // nullptr: the file does not exist
  std::string report;
  std::string error;  // part of the error text
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << (c.file.empty() ? "the directory itself" : c.file); }

class ReportsEndWithStatusThree : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportsEndWithStatusThree, Case) {
  const ReportCase& c = GetParam();
  const test::TempDir dir;
  const std::string path = c.content ? dir.write(c.file, c.content) : !c.file.empty() ? dir.file(c.file) : dir.path();
  const test::RunResult r = test::runInChild([&] {
    options.mono = true;
    configPath = path;
    showConfig();
    return 0;
  });
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "\n");  // nothing of the display, only the line feed of the fatal end
  const std::string head = "ABORTED: " + c.report + path + ".\n         Error: ";
  EXPECT_TRUE(r.err.starts_with(head) && r.err.ends_with(".\n")) << r.err;
  EXPECT_NE(r.err.find(c.error, head.size()), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    ShowConfig, ReportsEndWithStatusThree,
    ::testing::Values(
        ReportCase{"missing.json", nullptr, "Failed to read configuration file: ", "no such file or directory"},
        ReportCase{"", nullptr, "Failed to read configuration file: ", "isn't a file"},  // the directory itself
        ReportCase{"include.json", "{\n%absent.json\n}", "Failed to preprocess configuration file: ", "absent.json"},
        ReportCase{"delimiter.json", "{\n\"a\": 1\n\"b\": 2\n}",
                   "Failed to preprocess configuration file: ", "Invalid quotatine"},
        ReportCase{"array.json", "[1, 2]", "Failed to parse configuration file: ", ""},
        ReportCase{"type.json", "{\"tunnels\": [{\"listen\": {\"port\": \"443\"}}]}",
                   "Failed to parse configuration file: ", ""}),
    [](const ::testing::TestParamInfo<ReportCase>& p) {
      return p.param.file.empty() ? std::string("directory") : test::caseName(p.param.file);
    });

}  // namespace
}  // namespace ferrygate
