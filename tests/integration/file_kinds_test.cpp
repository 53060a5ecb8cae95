// SPDX-License-Identifier: BSD-2-Clause
// Files that are not plain files, through the built binary: a device, a FIFO, a directory and an oversized
// file as the configuration, certificate, key and CA file each end the start with their own error and
// status, without hanging or running out of memory; a pipe still serves as the configuration; and JSON
// nesting is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/config_json.h"
#include "support/process.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

constexpr char kFatal[] = "ABORTED: Failed read certiticate or private key files.\n";
constexpr off_t kOversized = (off_t{16} << 20) + 1;

// One plain tunnel, listening on port 0 in front of port 9.
Json plainConfig() { return configJson({tunnelJson(endpointJson(0), endpointJson(9))}); }

std::string readFailure(const std::string& path, const std::string& error) {
  return "ABORTED: Failed to read configuration file: " + path + ".\n         Error: " + error + ".\n";
}

std::string warning(const std::string& text, const std::string& error) {
  return "WARNING: " + text + "\n         Error: " + error + ".\n";
}

// Where the odd file goes.
enum class Role { Config, Cert, Key, CA };

// Makes the odd file in `dir` and returns its path.
using Maker = std::function<std::string(const TempDir& dir)>;

const Maker kDevice = [](const TempDir&) { return std::string("/dev/zero"); };
const Maker kDirectory = [](const TempDir& dir) {
  EXPECT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  return dir.file("sub");
};
const Maker kFifo = [](const TempDir& dir) {
  EXPECT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  return dir.file("fifo");
};
const Maker kOversizedFile = [](const TempDir& dir) {
  const std::string path = keepPrivate(dir.write("big", ""));  // it may stand for a key
  EXPECT_EQ(::truncate(path.c_str(), kOversized), 0);
  return path;
};

struct KindCase {
  const char* name;
  Role role;
  Maker make;
  std::string error;  // the error of reading it; "$" stands for its path
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }  // the case name in ctest's list

class OddFiles : public testing::TestWithParam<KindCase> {
 protected:
  struct Material {
    TempDir dir;
    CertMaker maker{dir};
    CertFiles leaf;
  };
  static void SetUpTestSuite() {
    material_ = std::make_unique<Material>();
    material_->leaf = material_->maker.selfSigned("leaf", {.commonName = "leaf.test"});
  }
  static void TearDownTestSuite() { material_.reset(); }

  // A foreground start whose `role` file is `odd`.
  RunResult start(Role role, const std::string& odd) {
    const CertFiles& leaf = material_->leaf;
    Json file = plainConfig();
    Json& listen = file["tunnels"][0]["listen"];
    if (role == Role::Cert || role == Role::Key) {
      const std::string cert = role == Role::Cert ? odd : leaf.cert, key = role == Role::Key ? odd : leaf.key;
      listen["certs"] = Json::array({certJson(cert, key)});
    } else if (role == Role::CA) {
      listen["ca"] = Json::array({odd});
    }
    const std::string config = role == Role::Config ? odd : writeConfig(dir_, file, "ferrygate.json");
    if (role == Role::Config && S_ISFIFO(fileMode(odd))) {
      // A FIFO is taken as a pipe and waits for its writer; this one never ends.
      return runProgram({.args = {"-c", "cat /dev/zero > \"$1\" & exec \"$0\" --mono --foreground --config \"$1\"",
                                  binaryPath(), config},
                         .program = "/bin/sh"});
    }
    return runProgram({.args = {"--mono", "--foreground", "--config", config}});
  }

  static mode_t fileMode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }

  TempDir dir_;
  static inline std::unique_ptr<Material> material_;
};

TEST_P(OddFiles, EndsTheStartWithItsError) {
  const KindCase& c = GetParam();
  const std::string path = c.make(dir_);
  const std::string error = withPath(c.error, path);
  const RunResult r = start(c.role, path);
  ASSERT_FALSE(r.timedOut) << r.err;
  switch (c.role) {
    case Role::Config:
      EXPECT_EQ(r.status, 3);
      EXPECT_EQ(r.err, readFailure(path, error));
      break;
    case Role::Cert:
    case Role::Key: {
      // The load test that follows fails too, with the error of loading nothing.
      const std::string read = c.role == Role::Cert ? "Failed to read server certificate file: "
                                                    : "Failed to read server private key file: ";
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err.rfind(warning(read + path + ".", error) + "WARNING: Failed to load server certificate: ", 0), 0u)
          << r.err;
      EXPECT_TRUE(r.err.ends_with(kFatal)) << r.err;
      break;
    }
    case Role::CA:
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, warning("Failed to read CA certificate file: " + path + ".", error) + kFatal);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, OddFiles,
    testing::Values(KindCase{"ConfigDevice", Role::Config, kDevice, "read $: not a regular file or pipe"},
                    KindCase{"ConfigDirectory", Role::Config, kDirectory, "$ isn't a file"},
                    KindCase{"ConfigFifoWithoutEnd", Role::Config, kFifo, "read $: larger than 16 MiB"},
                    KindCase{"ConfigOversized", Role::Config, kOversizedFile, "read $: larger than 16 MiB"},
                    KindCase{"CertDevice", Role::Cert, kDevice, "read $: not a regular file"},
                    KindCase{"CertDirectory", Role::Cert, kDirectory, "$ isn't a file"},
                    KindCase{"CertFifoWithoutWriter", Role::Cert, kFifo, "read $: not a regular file"},
                    KindCase{"CertOversized", Role::Cert, kOversizedFile, "read $: larger than 16 MiB"},
                    KindCase{"KeyDevice", Role::Key, kDevice, "read $: not a regular file"},
                    KindCase{"KeyFifoWithoutWriter", Role::Key, kFifo, "read $: not a regular file"},
                    KindCase{"KeyOversized", Role::Key, kOversizedFile, "read $: larger than 16 MiB"},
                    KindCase{"CADevice", Role::CA, kDevice, "read $: not a regular file"},
                    KindCase{"CADirectory", Role::CA, kDirectory, "$ isn't a file"},
                    KindCase{"CAFifoWithoutWriter", Role::CA, kFifo, "read $: not a regular file"},
                    KindCase{"CAOversized", Role::CA, kOversizedFile, "read $: larger than 16 MiB"}),
    ByCaseName());

// The configuration comes through a pipe as descriptor 3, as "--config <(generate)" gives it; the tunnel
// engine taking over shows that it was read whole.
TEST(ConfigPipe, AnInheritedPipeServesAsTheConfiguration) {
  Child child({.args = {"-c", "exec \"$0\" --mono --foreground --config /dev/fd/3 3<&0 </dev/null", binaryPath()},
               .program = "/bin/sh",
               .stdinText = plainConfig().dump()});
  EXPECT_TRUE(child.waitForStderr("Start successfully.", 20s)) << child.err();
  child.stop(SIGTERM);
}

// True once process `pid` waits in an open call: /proc/PID/syscall starts with the number of the call it
// is blocked in. False when it has ended, or did not get there within ten seconds.
bool waitsInOpen(Child& child) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (child.running() && std::chrono::steady_clock::now() < deadline) {
    long call = -1;
    std::ifstream(("/proc/" + std::to_string(child.pid()) + "/syscall").c_str()) >> call;
    if (call == SYS_openat) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A named FIFO is read as a pipe: the start waits in its open until a writer comes, rather than reading
// nothing from a FIFO that has no writer yet.
TEST(ConfigPipe, ANamedFifoWaitsForItsWriter) {
  if (!std::ifstream("/proc/self/syscall")) GTEST_SKIP() << "no /proc/PID/syscall";
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Child child({.args = {"--mono", "--foreground", "--config", fifo}});
  ASSERT_TRUE(child.waitForStdout("\n"));  // the banner: the configuration is read next
  ASSERT_TRUE(waitsInOpen(child)) << child.err();
  std::ofstream(fifo) << plainConfig().dump();
  EXPECT_TRUE(child.waitForStderr("Start successfully.", 20s)) << child.err();
  child.stop(SIGTERM);
}

std::string nested(size_t depth) {
  std::string text = R"({"ignored": )";
  for (size_t i = 1; i < depth; ++i) text += "[";
  text += "0";
  for (size_t i = 1; i < depth; ++i) text += "]";
  return text + R"(, "tunnels": []})";
}

TEST(ConfigNesting, FiveHundredTwelveLevelsAreReadAndOneMoreIsRefused) {
  TempDir dir;
  const RunResult deepest =
      runProgram({.args = {"--mono", "--showcfg", "--config", dir.write("512.json", nested(512))}});
  EXPECT_EQ(deepest.status, 0) << deepest.err;
  EXPECT_NE(deepest.out.find("\"tunnels\": []"), std::string::npos) << deepest.out;

  const std::string tooDeep = dir.write("513.json", nested(513));
  const RunResult refused = runProgram({.args = {"--mono", "--showcfg", "--config", tooDeep}});
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.err, readFailure(tooDeep, "json: nesting deeper than 512 levels"));
}

// Just under the size limit, nothing but "[": refused at the depth limit.
TEST(ConfigNesting, AFileOfOpeningBracketsIsRefused) {
  TempDir dir;
  const std::string path = dir.write("brackets.json", std::string((size_t{16} << 20) - 1, '['));
  const RunResult r = runProgram({.args = {"--mono", "--foreground", "--config", path}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, readFailure(path, "json: nesting deeper than 512 levels"));
}

}  // namespace
}  // namespace ferrygate::test
