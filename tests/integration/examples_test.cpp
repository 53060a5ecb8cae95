// Every shipped example configuration loads: --showcfg reads, preprocesses and decodes it.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.h"

namespace ferrygate::test {
namespace {

std::vector<std::string> exampleFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(FERRYGATE_SOURCE_DIR) + "/examples")) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Examples, EveryExampleLoadsForDisplay) {
  const auto files = exampleFiles();
  ASSERT_GE(files.size(), 7u);
  for (const std::string& file : files) {
    const RunResult r = RunProgram({.args = {"--showcfg", "--mono", "--config", file}});
    EXPECT_EQ(r.status, 0) << file << "\n" << r.err;
    EXPECT_NE(r.out.find("Configuration file: " + file + "\n"), std::string::npos) << file;
    EXPECT_NE(r.out.find("\"tunnels\": ["), std::string::npos) << file;
  }
}

TEST(Examples, IncludesAndContinuationsResolve) {
  const std::string dir = std::string(FERRYGATE_SOURCE_DIR) + "/examples";
  const RunResult split = RunProgram({.args = {"--showcfg", "--mono", "--config", dir + "/split-with-includes.json"}});
  EXPECT_NE(split.out.find("\"port\": 8444"), std::string::npos);
  EXPECT_NE(split.out.find("\"port\": 4465"), std::string::npos);
  const RunResult modern = RunProgram(
      {.args = {"--showcfg", "--mono", "--passphrase", "--config", dir + "/tls12-modern.json"}});
  EXPECT_NE(modern.out.find("\"passphrase\": \"only needed when the key is encrypted\""), std::string::npos)
      << modern.out;
}

}  // namespace
}  // namespace ferrygate::test
