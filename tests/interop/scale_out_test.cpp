// SPDX-License-Identifier: BSD-2-Clause
// Three FerryGate instances from examples/scale-out.json on 127.0.0.2, 127.0.0.3 and 127.0.0.4 behind Debian's
// haproxy in TCP mode with send-proxy-v2 and health checks, configured from examples/scale-out-haproxy.cfg:
// the backends learn each client's own address from the PROXY v1 header the instances send them,
// connections spread over all three, a session made on one resumes on another, and once haproxy has marked
// a stopped instance down no new connection is lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/process.h"
#include "support/certs.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/process.h"
#include "support/stream_peer.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

const std::string kExamples = std::string(FERRYGATE_SOURCE_DIR) + "/examples";
const std::vector<std::string> kInstanceAddresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
const std::string kBanner = "served by the backend";
// The addresses clients connect to haproxy from.
const std::vector<std::string> kClientAddresses = {"127.0.0.5", "127.0.0.6"};

bool canBind(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  const bool ok = fd >= 0 && inet_pton(AF_INET, address.c_str(), &at.sin_addr) == 1 &&
                  bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  ASSERT_NE(text.find(from), std::string::npos) << from;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// What a backend was told about one client: the line the client sent and the source address of the PROXY
// header in front of it.
struct Served {
  std::string line, source;
};

// One line of at most 256 bytes, without its line end; empty when the stream ends first.
std::string readLine(Conn& conn) {
  std::string line;
  while (line.size() < 256 && !line.ends_with("\n")) {
    const std::string byte = conn.readExactly(1);
    if (byte.empty()) return "";
    line += byte;
  }
  while (line.ends_with("\n") || line.ends_with("\r")) line.pop_back();
  return line;
}

// One backend per instance: it reads the PROXY v1 header ("PROXY TCP4 <source> <destination> <ports>") and
// the client's first line, answers, and closes. Health checks reach it too, as connections that carry
// nothing; those are not counted.
class Backend {
 public:
  Backend()
      : server_([this](Conn& conn) {
          const std::string header = readLine(conn), line = readLine(conn);
          if (line.empty()) return;
          conn.sendAll(kBanner + "\n");
          std::istringstream fields(header);
          std::string proxy, family, source;
          fields >> proxy >> family >> source;
          const std::lock_guard lock(mutex_);
          served_.push_back({line, proxy == "PROXY" ? source : "no header: " + header});
        }) {}
  int port() const { return server_.port(); }
  std::vector<Served> served() {
    const std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  std::mutex mutex_;
  std::vector<Served> served_;
  Server server_;
};

// A TLS client connecting from `source` that sends `line` and reads to the end.
std::string sendFrom(const std::string& source, int port, const std::string& line) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  Conn conn(fd);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return "";
  const SslContext tls = testClientContext();
  StreamPeer peer(conn, tls.get(), false);
  if (!peer.ready() || !peer.send(line + "\n")) return "";
  return peer.receiveAll().data;
}

// haproxy's answer to one command on its stats socket.
std::string statsCommand(const std::string& socketPath, const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  socketPath.copy(at.sun_path, sizeof at.sun_path - 1);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (fd >= 0) close(fd);
    return "";
  }
  Conn conn(fd);
  conn.sendAll(command + "\n");
  return conn.readAll();
}

// The "status" column of each server of the backend "ferrygates" in haproxy's "show stat" table.
std::map<std::string, std::string> serverStates(const std::string& socketPath) {
  std::map<std::string, std::string> states;
  std::istringstream table(statsCommand(socketPath, "show stat"));
  std::vector<std::string> columns;
  for (std::string row; std::getline(table, row);) {
    std::vector<std::string> fields;
    std::istringstream cells(row.starts_with("# ") ? row.substr(2) : row);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    if (row.starts_with("# ")) {
      columns = fields;
      continue;
    }
    const auto status = std::find(columns.begin(), columns.end(), "status") - columns.begin();
    if (fields.size() > static_cast<size_t>(status) && fields[0] == "ferrygates" && fields[1].starts_with("fg"))
      states[fields[1]] = fields[static_cast<size_t>(status)];
  }
  return states;
}

class ScaleOut : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& addresses : {kInstanceAddresses, kClientAddresses})
      for (const std::string& address : addresses)
        if (!canBind(address)) GTEST_SKIP() << address << " cannot be bound here";
    const Result<std::string> haproxy = lookPath("haproxy");
    if (!haproxy) GTEST_SKIP() << "haproxy is not installed";
    haproxy_ = haproxy.value();
    std::filesystem::create_directories(dir_.file("certs"));
    std::filesystem::copy_file(localhostCert().cert, dir_.file("certs/server.pem"));
    std::filesystem::copy_file(localhostCert().key, dir_.file("certs/server.key"));
    dir_.write("certs/ticket.keys", ticketKeyLine() + ticketKeyLine());
    frontendPort_ = freePort();
    for (size_t i = 0; i < kInstanceAddresses.size(); ++i) {
      backends_.push_back(std::make_unique<Backend>());
      ports_.push_back(freePort(kInstanceAddresses[i]));
      startInstance(i);
    }
    startHaproxy();
  }

  // The example instance with its address, port and backend moved.
  void startInstance(size_t i) {
    std::string config = readFile(kExamples + "/scale-out.json");
    replaceAll(config, "\"address\": \"127.0.0.2\"", "\"address\": \"" + kInstanceAddresses[i] + "\"");
    replaceAll(config, "\"port\": 8443", "\"port\": " + std::to_string(ports_[i]));
    replaceAll(config, "\"port\": 8080", "\"port\": " + std::to_string(backends_[i]->port()));
    const std::string file = dir_.write("fg" + std::to_string(i + 1) + ".json", config);
    instances_.push_back(std::make_unique<Child>(RunOptions{.args = {"--foreground", "--mono", "--config", file}}));
    ASSERT_TRUE(instances_.back()->waitForStderr("Start successfully.")) << instances_.back()->err();
  }

  // The example balancer with its ports and stats socket moved, checking every 100 ms; ready once every
  // instance is up.
  void startHaproxy() {
    std::string config = readFile(kExamples + "/scale-out-haproxy.cfg");
    replaceAll(config, "/run/haproxy/ferrygate.sock", stats());
    replaceAll(config, "127.0.0.1:9443", "127.0.0.1:" + std::to_string(frontendPort_));
    replaceAll(config, "inter 1s fall 2 rise 2", "inter 100ms fall 1 rise 1");
    for (size_t i = 0; i < kInstanceAddresses.size(); ++i)
      replaceAll(config, kInstanceAddresses[i] + ":8443", kInstanceAddresses[i] + ":" + std::to_string(ports_[i]));
    const std::string file = dir_.write("haproxy.cfg", config);
    haproxyChild_ = std::make_unique<Child>(RunOptions{.args = {"-db", "-f", file}, .program = haproxy_});
    ASSERT_TRUE(waitUntil([this] { return serverStates(stats()) == allUp(); }, 10s))
        << haproxyChild_->err() << statsCommand(stats(), "show stat");
  }

  static std::map<std::string, std::string> allUp() { return {{"fg1", "UP"}, {"fg2", "UP"}, {"fg3", "UP"}}; }
  std::string stats() const { return dir_.file("stats.sock"); }

  // One s_client through haproxy: true when its line reached a backend and the answer came back.
  bool connectOnce(const std::string& line, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(frontendPort_), "-ign_eof"};
    args.insert(args.end(), extra.begin(), extra.end());
    last_ =
        runProgram({.args = args, .program = lookPath("openssl").value(), .stdinText = line + "\n", .timeout = 10s});
    return last_.out.find(kBanner) != std::string::npos;
  }

  // Connections from each client address in turn, `count` in all, each named by its number and address.
  void connectFromClients(const std::string& name, int count) {
    for (int n = 0; n < count; ++n) {
      const std::string& source = kClientAddresses[static_cast<size_t>(n) % kClientAddresses.size()];
      const std::string line = name + " " + std::to_string(n) + " from " + source;
      EXPECT_NE(sendFrom(source, frontendPort_, line).find(kBanner), std::string::npos) << line;
    }
  }

  // Which instance's backend took `line`, or -1.
  int servedBy(const std::string& line) {
    for (size_t i = 0; i < backends_.size(); ++i) {
      for (const Served& served : backends_[i]->served())
        if (served.line == line) return static_cast<int>(i);
    }
    return -1;
  }

  TempDir dir_;
  std::string haproxy_;
  int frontendPort_ = 0;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<Backend>> backends_;
  std::vector<std::unique_ptr<Child>> instances_;
  std::unique_ptr<Child> haproxyChild_;
  RunResult last_;
};

TEST_F(ScaleOut, SpreadsResumesAnywhereAndLosesNothingWhenAnInstanceStops) {
  // Spread: round robin over the three, as the backends see it; each learns the client's own address.
  connectFromClients("client", 6);
  for (size_t i = 0; i < backends_.size(); ++i) {
    const std::vector<Served> served = backends_[i]->served();
    EXPECT_FALSE(served.empty()) << "instance " << i;
    for (const Served& one : served)
      EXPECT_TRUE(one.line.ends_with(" from " + one.source)) << one.line << ": " << one.source;
  }

  // A session made on one instance resumes on the next one.
  const std::string session = dir_.file("session.pem");
  for (const std::string version : {"-tls1_2", "-tls1_3"}) {
    ASSERT_TRUE(connectOnce("made " + version, {version, "-sess_out", session})) << last_.out;
    ASSERT_TRUE(connectOnce("resumed " + version, {version, "-sess_in", session})) << last_.out;
    EXPECT_NE(last_.out.find("Reused, "), std::string::npos) << version << "\n" << last_.out;
    EXPECT_NE(servedBy("made " + version), servedBy("resumed " + version)) << version;
  }

  // One instance stops; once haproxy has marked it down every new connection is served by the other two.
  instances_[1]->stop();
  ASSERT_TRUE(waitUntil([this] { return serverStates(stats())["fg2"].starts_with("DOWN"); }, 10s))
      << statsCommand(stats(), "show stat");
  const size_t before = backends_[1]->served().size();
  connectFromClients("after the stop", 6);
  EXPECT_EQ(backends_[1]->served().size(), before);
}

}  // namespace
}  // namespace ferrygate::test
