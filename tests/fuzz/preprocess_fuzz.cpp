// SPDX-License-Identifier: BSD-2-Clause
// PreprocessJson over arbitrary files: the input holds a main file and up to two include files
// (NUL-separated), written as main.json, a.json and b.json into a directory of the run's own.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "base/text.h"
#include "config/preprocess.h"
#include "fuzz_input.h"

using namespace ferrygate;

namespace {

// Never destroyed: the exit handler that removes the directory runs after static destructors would.
const std::string& workDir() {
  static const std::string& dir = *new std::string([] {
    std::string pattern = "/tmp/ferrygate-fuzz-XXXXXX";
    if (const char* tmp = getenv("TMPDIR"); tmp != nullptr && *tmp != '\0')
      pattern = std::string(tmp) + "/ferrygate-fuzz-XXXXXX";
    std::string made = mkdtemp(pattern.data()) != nullptr ? pattern : std::string(".");
    atexit([] {
      for (const char* name : {"/a.json", "/b.json"}) unlink((workDir() + name).c_str());
      rmdir(workDir().c_str());
    });
    return made;
  }());
  return dir;
}

// Includes stay inside the run's directory: absolute names and ".." would read whatever the machine holds.
bool includesStayInside(std::string_view text) {
  for (std::string_view line : split(text, '\n')) {
    const std::string_view trimmed = trimSpace(line);
    if (!trimmed.starts_with("%")) continue;
    const std::string_view name = trimSpace(trimmed.substr(1));
    if (name.starts_with("/") || name.find("..") != std::string_view::npos) return false;
  }
  return true;
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::FuzzInput input(data, size);
  if (!includesStayInside(input.rest())) return 0;
  const std::vector<std::string_view> parts = input.parts(3);
  const std::string& dir = workDir();
  const char* names[] = {"a.json", "b.json"};
  for (size_t i = 0; i < 2; ++i) {
    const std::string path = dir + "/" + names[i];
    if (i + 1 < parts.size()) {
      writeFile(path, parts[i + 1]);
    } else {
      unlink(path.c_str());
    }
  }
  const Result<std::string> result = PreprocessJson(parts[0], dir + "/main.json");
  if (!result) FUZZ_CHECK(!result.error().text.empty());
  return 0;
}
