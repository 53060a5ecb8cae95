// SPDX-License-Identifier: BSD-2-Clause
// What another local user can get at through the process that holds the keys: its memory and environment,
// its core files, the hand-off file on its way to the daemon, standard descriptors a start left closed, and
// names with a NUL byte that C interfaces would cut short. Most cases need root (CI runs as root) to start a
// daemon as nobody and to look into it; they skip otherwise.
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/config_json.h"
#include "support/daemon.h"
#include "support/handoff_start.h"
#include "support/net.h"
#include "support/process.h"

namespace ferrygate::test {
namespace {

constexpr uid_t kNobody = 65534;
const std::string kPass = "hardening pass phrase";

// Becomes nobody (user and group, no supplementary groups); false when that failed.
bool becomeNobody() { return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0; }

// Whether a process running as nobody may open `path` for reading.
bool nobodyCanOpen(const std::string& path) {
  const RunResult r = runInChild([&] {
    if (!becomeNobody()) return 2;
    const int fd = open(path.c_str(), O_RDONLY);
    return fd >= 0 ? 0 : 1;
  });
  EXPECT_NE(r.status, 2) << "could not become nobody";
  return r.status == 0;
}

// The soft and hard core-size limits as /proc/<pid>/limits shows them, e.g. "0 0".
std::string coreLimits(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream fields(line.substr(18));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// How often `needle` occurs in the readable memory of process `pid` (root reads any process's memory).
// Mappings of a gigabyte or more are a sanitizer's shadow, not the program's data, and are passed over.
size_t memoryHolds(int pid, const std::string& needle) {
  constexpr unsigned long kChunk = 1 << 20, kLargest = 1ul << 30;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (mem < 0) return 0;
  size_t found = 0;
  std::string line, chunk;
  while (std::getline(maps, line)) {
    unsigned long begin = 0, end = 0;
    char perms[5] = {};
    if (sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos || end - begin >= kLargest) continue;
    // Chunks overlap by the needle's length less one, so a copy across a chunk's end is counted once.
    for (unsigned long at = begin; at < end; at += kChunk) {
      const unsigned long size = std::min(end - at, kChunk + needle.size() - 1);
      chunk.assign(size, '\0');
      const ssize_t n = pread(mem, chunk.data(), size, static_cast<off_t>(at));
      if (n <= 0) break;
      chunk.resize(static_cast<size_t>(n));
      for (size_t hit = chunk.find(needle); hit != std::string::npos && hit < kChunk; hit = chunk.find(needle, hit + 1))
        ++found;
    }
  }
  close(mem);
  return found;
}

// The base64 body of a PEM key, one line of which is enough to find a copy of the key text.
std::string keyLine(const std::string& keyFile) {
  std::istringstream lines(readFile(keyFile));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() == 64) return line;
  }
  return "";
}

// A plain tunnel from 127.0.0.1:listenPort to 127.0.0.1:backendPort with the default dial limit.
Json plainTunnel(int listenPort, int backendPort) {
  return tunnelJson(endpointJson(listenPort), endpointJson(backendPort));
}

// Waits until a connection through `port` echoes a line back; the loop gives up after about 10 s.
bool answers(int port) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (roundTrip(port, "ping\n") == "ping\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

class Hardening : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a daemon as nobody and to look into it";
    install_ = std::make_unique<HandOffInstall>();
  }
  const TempDir& work() const { return install_->work(); }
  // A configuration of `tunnels`, under `user` unless that is empty, readable by a process as nobody.
  std::string config(const std::string& user, std::vector<Json> tunnels) const {
    Json config = configJson(std::move(tunnels));
    if (!user.empty()) config["user"] = user;
    const std::string path = writeConfig(work(), config);
    shareWithDaemonGroup(path);
    return path;
  }
  // A TLS listener whose key is encrypted, its pass phrase in the configuration, in front of an echo server.
  Json tlsTunnel(int listenPort, int backendPort) {
    CertMaker make(work());
    const CertFiles server = make.selfSigned("server", {.commonName = "a.test", .dnsNames = {"a.test"}});
    key_ = make.legacyEncryptedKey(server, "aes256", kPass);
    for (const std::string& file : {server.cert, key_}) shareWithDaemonGroup(file);  // for a daemon as nobody
    Json tunnel = plainTunnel(listenPort, backendPort);
    tunnel["listen"]["certs"] = Json::array({certJson(server.cert, key_, kPass)});
    return tunnel;
  }
  // What a process that runs tunnels with a TLS key must keep from nobody, and from the disk.
  void expectClosed(int pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    ASSERT_EQ(statusField(pid, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_FALSE(nobodyCanOpen(proc + "/environ"));
    EXPECT_FALSE(nobodyCanOpen(proc + "/mem"));
    EXPECT_EQ(coreLimits(pid), "0 0");
  }
  // The key lives on in OpenSSL's own form only: neither its text nor the pass phrase is left in memory.
  void expectKeyTextsWiped(int pid) {
    const std::string line = keyLine(key_);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(memoryHolds(pid, line), 0u) << "copies of the key text";
    EXPECT_EQ(memoryHolds(pid, kPass), 0u) << "copies of the pass phrase";
  }

  std::unique_ptr<HandOffInstall> install_;
  std::string key_;
};

TEST_F(Hardening, DaemonIsClosedToItsOwnUserAndHoldsNoKeyTexts) {
  Server backend(echoBack);
  const int port = freePort();
  const auto s = install_->start(config("nobody", {tlsTunnel(port, backend.port())}), install_->tmp());
  ASSERT_TRUE(s.ok) << s.first->out() << s.first->err();
  expectClosed(s.daemon->pid());
  expectKeyTextsWiped(s.daemon->pid());
}

TEST_F(Hardening, ForegroundIsClosedToItsOwnUserAndHoldsNoKeyTexts) {
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to start as nobody";
  Server backend(echoBack);
  const int port = freePort();
  Child foreground({.args = {"--reuid=65534", "--regid=65534", "--clear-groups", install_->program(), "--mono",
                             "--foreground", "--config", config("", {tlsTunnel(port, backend.port())})},
                    .program = "/usr/bin/setpriv"});
  ASSERT_TRUE(foreground.waitForStderr("Start successfully.")) << foreground.err();
  expectClosed(foreground.pid());
  expectKeyTextsWiped(foreground.pid());
}

// Whether the ELF executable at `path` asks the dynamic linker to bind every symbol at the start.
bool bindsAtStart(const std::string& path) {
  const std::string image = readFile(path);
  Elf64_Ehdr header{};
  if (image.size() < sizeof header) return false;
  std::memcpy(&header, image.data(), sizeof header);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    const size_t at = header.e_phoff + static_cast<size_t>(i) * header.e_phentsize;
    if (at + sizeof segment > image.size()) return false;
    std::memcpy(&segment, image.data() + at, sizeof segment);
    if (segment.p_type != PT_DYNAMIC) continue;
    for (size_t entry = segment.p_offset;
         entry + sizeof(Elf64_Dyn) <= segment.p_offset + segment.p_filesz && entry + sizeof(Elf64_Dyn) <= image.size();
         entry += sizeof(Elf64_Dyn)) {
      Elf64_Dyn dynamic{};
      std::memcpy(&dynamic, image.data() + entry, sizeof dynamic);
      if (dynamic.d_tag == DT_FLAGS && (dynamic.d_un.d_val & DF_BIND_NOW) != 0) return true;
      if (dynamic.d_tag == DT_FLAGS_1 && (dynamic.d_un.d_val & DF_1_NOW) != 0) return true;
    }
  }
  return false;
}

// A lazily bound first call saves every vector register on the calling thread's stack, and a new worker
// starts with the registers of the thread that made it, which may still hold a key's text: the scans above
// found it on an idle worker's stack whenever the machine was busy. Bound at the start, nothing is saved so.
TEST(HardeningBuild, TheProgramBindsEverySymbolAtItsStart) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "reads 64-bit ELF only";
  EXPECT_TRUE(bindsAtStart(binaryPath()));
}

// Watches a directory as nobody, the way an attacker sharing the daemon's user would: every file that appears
// is opened again and again until it is gone, and whatever could be read is counted.
class NobodyWatcher {
 public:
  explicit NobodyWatcher(const std::string& dir) {
    int ready[2], stop[2], result[2];
    if (pipe(ready) != 0 || pipe(stop) != 0 || pipe(result) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(stop[1]);
      close(result[0]);
      const int watch = inotify_init1(IN_NONBLOCK);
      const bool set = becomeNobody() && watch >= 0 && inotify_add_watch(watch, dir.c_str(), IN_CREATE) >= 0;
      (void)!write(ready[1], set ? "y" : "n", 1);
      long bytes = set ? watchUntilStopped(dir, watch, stop[0]) : -1;
      (void)!write(result[1], &bytes, sizeof bytes);
      _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    close(result[1]);
    stop_ = stop[1];
    result_ = result[0];
    char answer = 'n';
    watching_ = read(ready[0], &answer, 1) == 1 && answer == 'y';
    close(ready[0]);
  }
  ~NobodyWatcher() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  NobodyWatcher(const NobodyWatcher&) = delete;
  NobodyWatcher& operator=(const NobodyWatcher&) = delete;

  bool watching() const { return watching_; }
  // Ends the watch; the bytes read from files that appeared, or -1 when the watcher failed.
  long stop() {
    close(stop_);
    long bytes = -1;
    if (read(result_, &bytes, sizeof bytes) != sizeof bytes) bytes = -1;
    close(result_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return bytes;
  }

 private:
  static long watchUntilStopped(const std::string& dir, int watch, int stop) {
    long bytes = 0;
    for (;;) {
      pollfd fds[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return bytes;
      alignas(inotify_event) char events[4096];
      const ssize_t n = read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0) bytes += readWhileNamed(dir + "/" + event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
  // Spins on opening `path` until it is gone (bounded: a name that stays is given up after a while).
  static long readWhileNamed(const std::string& path) {
    for (int attempt = 0; attempt < 2000000; ++attempt) {
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd < 0 && errno == ENOENT) return 0;
      if (fd < 0) continue;
      char buffer[65536];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      close(fd);
      return n > 0 ? n : 0;
    }
    return 0;
  }

  pid_t pid_ = -1;
  int stop_ = -1, result_ = -1;
  bool watching_ = false;
};

// The hand-off file is given to the daemon's user only once it has no name: nobody watching the temporary
// directory never gets to read it. Each daemon fails to listen (an invalid port) and ends by itself, after
// it has read its hand-off.
TEST_F(Hardening, HandOffFileIsNeverReadableByTheDaemonUser) {
  const std::string cfg = config("nobody", {plainTunnel(70000, 9)});
  NobodyWatcher watcher(install_->tmp());
  ASSERT_TRUE(watcher.watching());
  for (int start = 0; start < 50; ++start) {
    const RunResult r = runProgram(
        {.args = {"--mono", "--config", cfg}, .program = install_->program(), .env = {{"TMPDIR", install_->tmp()}}});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.err.find("ABORTED: No tunnels were activated."), std::string::npos) << r.err;
  }
  EXPECT_EQ(watcher.stop(), 0) << "bytes of hand-off files read by nobody";
  EXPECT_TRUE(std::filesystem::is_empty(install_->tmp()));
}

// Started with one of the standard descriptors closed, neither the hand-off nor anything else the process
// opens later takes its place: the descriptor passed on is 3 or above, the standard ones lead to the null
// device or to the test's pipes, and no descriptor keeps a deleted file.
struct ClosedCase {
  bool foreground;
  int closed;  // the standard descriptor the start leaves closed
};

void PrintTo(const ClosedCase& c, std::ostream* os) {
  *os << (c.foreground ? "--foreground" : "normal start") << ", descriptor " << c.closed << " closed";
}

class ClosedStandardDescriptorsAreNeverReused : public Hardening, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedStandardDescriptorsAreNeverReused, Case) {
  const ClosedCase& c = GetParam();
  Server backend(echoBack);
  const int port = freePort();
  std::vector<std::string> args{
      "-c",       "exec \"$0\" \"$@\" " + std::to_string(c.closed) + ">&-", install_->program(), "--mono",
      "--config", config("nobody", {plainTunnel(port, backend.port())})};
  if (c.foreground) args.push_back("--foreground");
  Child first({.args = args, .program = "/bin/sh", .env = {{"TMPDIR", install_->tmp()}}});
  if (!c.foreground) {
    ASSERT_EQ(first.wait(std::chrono::seconds(10)), 0) << first.err();
  }
  ASSERT_TRUE(answers(port));
  const std::vector<int> daemons = processesOf(install_->program());
  ASSERT_EQ(daemons.size(), 1u);
  const DaemonProcess daemon(daemons.front());
  if (!c.foreground) {
    const std::string cmdline = readFile("/proc/" + std::to_string(daemon.pid()) + "/cmdline");
    const size_t at = cmdline.find("/dev/fd/");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(std::atoi(cmdline.c_str() + at + 8), 3) << "the hand-off descriptor";
  }
  const std::vector<std::string> targets = descriptorTargets(daemon.pid());
  ASSERT_GE(targets.size(), 3u);
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_TRUE(targets[fd] == "/dev/null" || targets[fd].rfind("pipe:", 0) == 0) << fd << ": " << targets[fd];
  }
  for (size_t fd = 0; fd < targets.size(); ++fd) {
    const std::string& target = targets[fd];
    const bool deleted = target.size() >= 10 && target.compare(target.size() - 10, 10, " (deleted)") == 0;
    EXPECT_FALSE(deleted) << fd << ": " << target;
  }
}

INSTANTIATE_TEST_SUITE_P(Hardening, ClosedStandardDescriptorsAreNeverReused,
                         ::testing::Values(ClosedCase{false, 0}, ClosedCase{false, 1}, ClosedCase{false, 2},
                                           ClosedCase{true, 0}, ClosedCase{true, 1}, ClosedCase{true, 2}),
                         [](const ::testing::TestParamInfo<ClosedCase>& p) {
                           return (p.param.foreground ? "Foreground" : "NormalStart") + std::string("_descriptor_") +
                                  std::to_string(p.param.closed) + "_closed";
                         });

// A name holding a NUL byte would reach the C interfaces as the part before it: "nobody\0x" would be nobody.
// Each is refused with an error naming it. The tunnels listen on an invalid port, so a start that wrongly got
// past the names ends by itself too.
const std::string kNul("\0x", 2);        // in a name; the JSON writer escapes it as \u0000
const std::string kShownNul = "\\x00x";  // as the reports show it
const std::string kErrorIndent = "\n         Error: ";

// The configuration the cases change: one tunnel listening on an invalid port in front of port 9, as `edit`
// leaves it, in the text the file holds.
std::string nulConfig(const std::function<void(Json&)>& edit) {
  Json config = configJson({tunnelJson(endpointJson(70000), endpointJson(9))});
  edit(config);
  return config.dump();
}

// What the cases name: a certificate and its key, and a file to include.
struct NulNames {
  TempDir dir;
  CertFiles server = CertMaker(dir).selfSigned("server", {.commonName = "a.test", .dnsNames = {"a.test"}});
  std::string include = dir.write("sub.json", nulConfig([](Json&) {}));

  static const NulNames& get() {
    static const NulNames names;
    return names;
  }
};

struct NulCase {
  std::string name;
  std::function<std::string(const NulNames&)> text;  // the configuration file
  int status;
  std::function<std::string(const NulNames&)> report;
};

void PrintTo(const NulCase& c, std::ostream* os) { *os << c.name; }

class NulInNames : public ::testing::TestWithParam<NulCase> {};

TEST_P(NulInNames, AreRefusedNamingTheField) {
  const NulCase& c = GetParam();
  const NulNames& names = NulNames::get();
  const std::string text = c.text(names);
  ASSERT_TRUE(text.find("\\u0000x") != std::string::npos || text.find(kNul) != std::string::npos) << text;
  const TempDir dir;
  const std::string path = dir.write("config.json", text);
  const RunResult r =
      runProgram({.args = {"--mono", "--foreground", "--config", path}, .timeout = std::chrono::seconds(10)});
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.report(names)), std::string::npos) << r.err;
}

using N = const NulNames&;

INSTANTIATE_TEST_SUITE_P(
    Hardening, NulInNames,
    ::testing::Values(
        NulCase{"user", [](N) { return nulConfig([](Json& c) { c["user"] = "nobody" + kNul; }); }, 4,
                [](N) {
                  return "ABORTED: Failed to get user nobody" + kNul + " information." + kErrorIndent +
                         "user name \"nobody" + kShownNul + "\" holds a NUL byte.\n";
                }},
        NulCase{"group",
                [](N) {
                  return nulConfig([](Json& c) {
                    c["user"] = "nobody";
                    c["group"] = "root" + kNul;
                  });
                },
                4,
                [](N) {
                  return "ABORTED: Failed to get user nobody information." + kErrorIndent + "group name \"root" +
                         kShownNul + "\" holds a NUL byte.\n";
                }},
        NulCase{"cert",
                [](N n) {
                  return nulConfig([&](Json& c) {
                    c["tunnels"][0]["listen"]["certs"] = Json::array({certJson(n.server.cert + kNul, n.server.key)});
                  });
                },
                2,
                [](N n) {
                  return "WARNING: Failed to read server certificate file: " + n.server.cert + kNul + "." +
                         kErrorIndent + "cert file name \"" + n.server.cert + kShownNul + "\" holds a NUL byte.\n";
                }},
        NulCase{"key",
                [](N n) {
                  return nulConfig([&](Json& c) {
                    c["tunnels"][0]["listen"]["certs"] = Json::array({certJson(n.server.cert, n.server.key + kNul)});
                  });
                },
                2,
                [](N n) {
                  return "WARNING: Failed to read server private key file: " + n.server.key + kNul + "." +
                         kErrorIndent + "key file name \"" + n.server.key + kShownNul + "\" holds a NUL byte.\n";
                }},
        NulCase{"ca",
                [](N n) {
                  return nulConfig(
                      [&](Json& c) { c["tunnels"][0]["listen"]["ca"] = Json::array({n.server.cert + kNul}); });
                },
                2,
                [](N n) {
                  return "WARNING: Failed to read CA certificate file: " + n.server.cert + kNul + "." + kErrorIndent +
                         "ca file name \"" + n.server.cert + kShownNul + "\" holds a NUL byte.\n";
                }},
        NulCase{"client key",
                [](N n) {
                  return nulConfig([&](Json& c) {
                    Json& connect = c["tunnels"][0]["connect"];
                    connect["tls"] = true;
                    connect["certs"] = Json::array({certJson(n.server.cert, n.server.key + kNul)});
                  });
                },
                2,
                [](N n) {
                  return "WARNING: Failed to read client private key file: " + n.server.key + kNul + "." +
                         kErrorIndent + "key file name \"" + n.server.key + kShownNul + "\" holds a NUL byte.\n";
                }},
        // The include line is the preprocessor's text, not JSON: the byte itself is in the file.
        NulCase{"include", [](N n) { return "%" + n.include + kNul + "\n"; }, 3,
                [](N n) {
                  return kErrorIndent + "include file name \"" + n.include + kShownNul + "\" holds a NUL byte.\n";
                }},
        NulCase{"listen address",
                [](N) {
                  return configJson({tunnelJson(endpointJson(freePort(), "127.0.0.1" + kNul), endpointJson(9))}).dump();
                },
                4, [](N) { return "host name \"127.0.0.1" + kShownNul + "\" holds a NUL byte.\n"; }}),
    ByCaseName());

}  // namespace
}  // namespace ferrygate::test
