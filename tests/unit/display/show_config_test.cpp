// The reports of the configuration display, tested in a forked child: through the binary the file has
// already been read, preprocessed and decoded once before the display reads it again.
#include "display/show_config.h"

#include <gtest/gtest.h>

#include <string>

#include "base/options.h"
#include "config/model.h"
#include "support/process.h"

namespace ferrygate {
namespace {

TEST(ShowConfig, ReportsEndWithStatusThree) {
  const test::TempDir dir;
  const struct {
    const char* file;
    const char* content;  // nullptr: the file does not exist
    const char* report;
    const char* error;    // part of the error text
  } cases[] = {
      {"missing.json", nullptr, "Failed to read configuration file: ", "no such file or directory"},
      {"", nullptr, "Failed to read configuration file: ", "isn't a file"},  // the directory itself
      {"include.json", "{\n%absent.json\n}", "Failed to preprocess configuration file: ", "absent.json"},
      {"delimiter.json", "{\n\"a\": 1\n\"b\": 2\n}", "Failed to preprocess configuration file: ",
       "Invalid quotatine"},
      {"array.json", "[1, 2]", "Failed to parse configuration file: ", ""},
      {"type.json", "{\"tunnels\": [{\"listen\": {\"port\": \"443\"}}]}", "Failed to parse configuration file: ",
       ""},
  };
  for (const auto& c : cases) {
    const std::string path = c.content ? dir.write(c.file, c.content) : *c.file ? dir.file(c.file) : dir.path();
    const test::RunResult r = test::runInChild([&] {
      options.mono = true;
      configPath = path;
      showConfig();
      return 0;
    });
    EXPECT_EQ(r.status, 3) << c.file;
    EXPECT_EQ(r.out, "\n") << c.file;  // nothing of the display, only the line feed of the fatal end
    const std::string head = std::string("ABORTED: ") + c.report + path + ".\n         Error: ";
    EXPECT_TRUE(r.err.starts_with(head) && r.err.ends_with(".\n")) << c.file << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error, head.size()), std::string::npos) << c.file << "\n" << r.err;
  }
}

}  // namespace
}  // namespace ferrygate
