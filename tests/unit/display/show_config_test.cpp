// The reports of the configuration display. They are tested in-process: through the binary the file has
// already been read, preprocessed and decoded once before the display reads it again.
#include "display/show_config.h"

#include <gtest/gtest.h>

#include <string>

#include "base/options.h"
#include "config/model.h"
#include "support/process.h"

namespace ferrygate {
namespace {

std::string escapeRegex(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

TEST(ShowConfigDeathTest, ReportsEndWithStatusThree) {
  const test::TempDir dir;
  const struct {
    const char* file;
    const char* content;  // nullptr: the file does not exist
    const char* report;
    const char* error;    // start of the error text
  } cases[] = {
      {"missing.json", nullptr, "Failed to read configuration file: ", "open "},
      {"include.json", "{\n%absent.json\n}", "Failed to preprocess configuration file: ", ""},
      {"delimiter.json", "{\n\"a\": 1\n\"b\": 2\n}", "Failed to preprocess configuration file: ", "Invalid quotatine"},
      {"array.json", "[1, 2]", "Failed to parse configuration file: ", ""},
      {"type.json", "{\"tunnels\": [{\"listen\": {\"port\": \"443\"}}]}", "Failed to parse configuration file: ", ""},
  };
  mono = true;
  for (const auto& c : cases) {
    configPath = c.content ? dir.write(c.file, c.content) : dir.file(c.file);
    EXPECT_EXIT(showConfig(), testing::ExitedWithCode(3),
                "^ABORTED: " + escapeRegex(c.report + configPath) + "\\.\n         Error: " + escapeRegex(c.error))
        << c.file;
  }
  mono = false;
  configPath = dir.file("missing.json");
  EXPECT_EXIT(showConfig(), testing::ExitedWithCode(3), "Failed to read configuration file: .*" + escapeRegex(configPath));
}

}  // namespace
}  // namespace ferrygate
