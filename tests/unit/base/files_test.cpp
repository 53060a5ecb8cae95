// SPDX-License-Identifier: BSD-2-Clause
// Whole-file reads by kind of file: which kinds each caller accepts, the size bound, and pipes read
// through "/dev/fd/N".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "base/files.h"
#include "support/case_name.h"
#include "support/process.h"

namespace ferrygate {
namespace {

using test::TempDir;

constexpr size_t kLimit = size_t{16} << 20;

std::string outcome(const Result<std::string>& read) {
  return read ? "read " + std::to_string(read.value().size()) + " bytes" : "error: " + read.error().text;
}

// A file of `size` bytes without data blocks.
std::string sparseFile(const TempDir& dir, const std::string& name, off_t size) {
  const std::string path = dir.write(name, "");
  EXPECT_EQ(::truncate(path.c_str(), size), 0);
  return path;
}

struct KindCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // the path to read
  std::string asCertificate, asConfiguration;       // the outcomes; "$" stands for the path
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }  // the case name in ctest's list

class ReadFileKinds : public testing::TestWithParam<KindCase> {};

// The FIFO has no writer: a certificate read must refuse it without waiting (a configuration would wait
// for its writer, which the integration tests provide).
TEST_P(ReadFileKinds, AcceptsOnlyItsKindsAndAtMost16MiB) {
  TempDir dir;
  const KindCase& c = GetParam();
  const std::string path = c.make(dir);
  EXPECT_EQ(outcome(readFileText(path, FileKinds::regular)), test::withPath(c.asCertificate, path));
  if (!c.asConfiguration.empty()) {
    EXPECT_EQ(outcome(readFileText(path, FileKinds::regularOrPipe)), test::withPath(c.asConfiguration, path));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadFileKinds,
    testing::Values(KindCase{"Regular", [](const TempDir& d) { return d.write("a.pem", "12345"); }, "read 5 bytes",
                             "read 5 bytes"},
                    KindCase{"Directory", [](const TempDir& d) { return d.path(); }, "error: $ isn't a file",
                             "error: $ isn't a file"},
                    KindCase{"CharacterDevice", [](const TempDir&) { return std::string("/dev/zero"); },
                             "error: read $: not a regular file", "error: read $: not a regular file or pipe"},
                    KindCase{"FifoWithoutWriter",
                             [](const TempDir& d) {
                               const std::string path = d.file("fifo");
                               EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
                               return path;
                             },
                             "error: read $: not a regular file", ""},
                    KindCase{"ExactlyTheLimit", [](const TempDir& d) { return sparseFile(d, "max", kLimit); },
                             "read 16777216 bytes", "read 16777216 bytes"},
                    KindCase{"OneByteOverTheLimit", [](const TempDir& d) { return sparseFile(d, "big", kLimit + 1); },
                             "error: read $: larger than 16 MiB", "error: read $: larger than 16 MiB"}),
    test::ByCaseName());

// The read end of a pipe fed by `command`, closed (and the command waited for) at the end of the test.
struct PipeFrom {
  explicit PipeFrom(const std::string& command) : stream(::popen(command.c_str(), "r")) {}
  ~PipeFrom() { ::pclose(stream); }
  std::string path() const { return "/dev/fd/" + std::to_string(::fileno(stream)); }
  FILE* stream;
};

TEST(readFileText, ReadsAPipeThroughItsDescriptorOnlyAsAConfiguration) {
  PipeFrom pipe("printf '{}'");
  EXPECT_EQ(outcome(readFileText(pipe.path(), FileKinds::regular)),
            "error: read " + pipe.path() + ": not a regular file");
  EXPECT_EQ(outcome(readFileText(pipe.path(), FileKinds::regularOrPipe)), "read 2 bytes");
}

TEST(readFileText, StopsAPipeThatNeverEndsAtTheLimit) {
  PipeFrom pipe("cat /dev/zero");
  EXPECT_EQ(outcome(readFileText(pipe.path(), FileKinds::regularOrPipe)),
            "error: read " + pipe.path() + ": larger than 16 MiB");
}

TEST(readFileText, ReadsADescriptorOfARegularFileFromItsStart) {
  TempDir dir;
  const int fd = ::open(dir.write("c.json", "{\"user\": \"u\"}").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);  // read already, as the hand-off file may be
  EXPECT_EQ(readFileText("/dev/fd/" + std::to_string(fd), FileKinds::regularOrPipe).value(), "{\"user\": \"u\"}");
  ::close(fd);
}

}  // namespace
}  // namespace ferrygate
