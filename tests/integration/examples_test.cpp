// SPDX-License-Identifier: BSD-2-Clause
// Every shipped example configuration loads: --showcfg reads, preprocesses and decodes it, and with the
// certificates examples/make-certs makes each one starts; the runnable ones relay as their comments say.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/case_name.h"
#include "support/certs.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_peers.h"
#include "support/tls_peers.h"

namespace ferrygate::test {
namespace {

// Looks only at the top level of examples/, since directory_iterator does not descend: JSON files
// in subfolders such as tunnels/ are not listed and are covered only through an example that
// includes them.
std::vector<std::string> exampleFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(FERRYGATE_SOURCE_DIR) + "/examples")) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // directory_iterator gives no fixed order; sorting makes failures appear in the same order on
  // each run.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Examples, EveryExampleLoadsForDisplay) {
  const auto files = exampleFiles();
  // Without this floor an empty list would pass, as the loop below would check nothing.
  ASSERT_GE(files.size(), 7u);
  for (const std::string& file : files) {
    const RunResult r = runProgram({.args = {"--showcfg", "--mono", "--config", file}});
    EXPECT_EQ(r.status, 0) << file << "\n" << r.err;
    EXPECT_NE(r.out.find("Configuration file: " + file + "\n"), std::string::npos) << file;
    EXPECT_NE(r.out.find("\"tunnels\": ["), std::string::npos) << file;
  }
}

// Looks for single values in the displayed result, where the test above only checks that loading
// succeeds. 8444 and 4465 are the listeners that TunnelsSplitOverIncludedFiles connects to.
TEST(Examples, IncludesAndContinuationsResolve) {
  const std::string dir = std::string(FERRYGATE_SOURCE_DIR) + "/examples";
  const RunResult split = runProgram({.args = {"--showcfg", "--mono", "--config", dir + "/split-with-includes.json"}});
  EXPECT_NE(split.out.find("\"port\": 8444"), std::string::npos);
  EXPECT_NE(split.out.find("\"port\": 4465"), std::string::npos);
  const RunResult modern =
      runProgram({.args = {"--showcfg", "--mono", "--passphrase", "--config", dir + "/tls12-modern.json"}});
  // The search text is one unbroken string, so a value still displayed in pieces would not match.
  EXPECT_NE(modern.out.find("\"passphrase\": \"only needed when the key is encrypted\""), std::string::npos)
      << modern.out;
}

// The examples, copied with their ports moved to free ones and certs/ made by their own make-certs.
class RunnableExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(std::string(FERRYGATE_SOURCE_DIR) + "/examples", dir_.path(),
                          std::filesystem::copy_options::recursive);
    std::filesystem::remove_all(dir_.file("certs"));  // made in the source tree by someone trying them out
    // Without an argument the script fills the certs/ beside itself.
    const RunResult made = runProgram({.args = {}, .program = dir_.file("make-certs")});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    stranger_ = maker_.selfSigned("stranger", {.commonName = "client", .extendedKeyUsages = {"clientAuth"}});
  }

  // Writes `example` with every port moved (the same written port always to the same free port).
  std::string prepare(const std::string& example) {
    for (const std::string& file : {example, std::string("tunnels/web.json"), std::string("tunnels/mail.json")}) {
      std::string text = readFile(dir_.file(file));
      const std::string key = "\"port\": ";
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t begin = at + key.size();
        const size_t end = text.find_first_not_of("0123456789", begin);
        const int written = std::stoi(text.substr(begin, end - begin));
        if (!ports_.count(written)) ports_[written] = freePort();
        text.replace(begin, end - begin, std::to_string(ports_[written]));
      }
      // Kept as a file holding a pass phrase should be (tls12-modern.json has one): FerryGate warns otherwise.
      keepPrivate(dir_.write(file, text));
    }
    return dir_.file(example);
  }

  // Picks the free port on first use, so a backend may start before or after the example that
  // names it: both get the same number from ports_.
  int port(int written) {
    if (!ports_.count(written)) ports_[written] = freePort();
    return ports_[written];
  }

  // Waits for the success line so that callers can connect straight away. A failed start is only
  // recorded, and the child is still returned.
  std::unique_ptr<Child> start(const std::string& example) {
    auto child = std::make_unique<Child>(RunOptions{.args = {"--foreground", "--mono", "--config", prepare(example)}});
    EXPECT_TRUE(child->waitForStderr("Start successfully.")) << example << ": " << child->err();
    return child;
  }

  // A plain backend that greets every client and closes.
  std::unique_ptr<Server> greeter(int written) {
    return std::make_unique<Server>([](Conn& c) { c.sendAll(kGreeting); }, "127.0.0.1", port(written));
  }

  // openssl s_server answering "GET /" with its status page, as a TLS backend.
  std::unique_ptr<Child> tlsBackend(int written, std::vector<std::string> extra = {}) {
    int chosen = 0;
    std::vector<std::string> args{"-cert", dir_.file("certs/server.pem"), "-key", dir_.file("certs/server.key"),
                                  "-www"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto peer = startOpensslServer(chosen, args);
    // Replaces any earlier mapping, so call this before start(): a configuration already written
    // would keep pointing at the old number.
    ports_[written] = chosen;
    return peer;
  }

  // With -verify_return_error the handshake fails unless the server certificate chains to the test
  // CA. With -ign_eof the client keeps reading after its input ends, so even empty input gets the
  // greeting; the timeout bounds a peer that never closes.
  RunResult tlsClient(int written, std::vector<std::string> extra = {}, const std::string& input = "") {
    std::vector<std::string> args{"s_client",
                                  "-connect",
                                  "127.0.0.1:" + std::to_string(port(written)),
                                  "-CAfile",
                                  dir_.file("certs/ca.pem"),
                                  "-verify_return_error",
                                  "-ign_eof"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProgram(
        {.args = args, .program = opensslPath(), .stdinText = input, .timeout = std::chrono::seconds(10)});
  }

  static std::string opensslPath() { return lookPath("openssl").value(); }

  static constexpr const char* kGreeting = "greetings from the backend\n";
  // Must stay declared before maker_, which is constructed from it.
  TempDir dir_;
  CertMaker maker_{dir_};
  CertFiles stranger_;
  std::map<int, int> ports_;
};

// Repeats the text of kGreeting without its newline; change both together.
bool greeted(const RunResult& r) { return r.out.find("greetings from the backend") != std::string::npos; }
bool statusPage(const std::string& out) { return out.find("HTTP/1.0 200 ok") != std::string::npos; }

TEST_F(RunnableExamples, TlsTerminationAndTls12Listener) {
  const auto backend = greeter(8080);
  const auto termination = start("tls-termination.json");
  EXPECT_TRUE(greeted(tlsClient(8443))) << termination->err();
  const auto modern = start("tls12-modern.json");
  EXPECT_TRUE(greeted(tlsClient(8445, {"-tls1_2"})));
  // The same listener has just served TLS 1.2, so this failure comes from the protocol version.
  EXPECT_FALSE(greeted(tlsClient(8445, {"-tls1_3"})));
}

TEST_F(RunnableExamples, MutualTlsAndPinnedClients) {
  const auto backend = greeter(9080);
  const auto mutual = start("mutual-tls.json");
  const std::vector<std::string> asClient{"-cert", dir_.file("certs/client.pem"), "-key",
                                          dir_.file("certs/client.key")};
  const std::vector<std::string> asStranger{"-cert", stranger_.cert, "-key", stranger_.key};
  EXPECT_TRUE(greeted(tlsClient(9443, asClient)));
  // In TLS 1.3 a client can finish its handshake before the server has judged its certificate, so
  // refusal is read from the missing greeting, not from the exit status.
  EXPECT_FALSE(greeted(tlsClient(9443)));
  EXPECT_FALSE(greeted(tlsClient(9443, asStranger)));
  const auto pinned = start("pinned-certificates.json");
  EXPECT_TRUE(greeted(tlsClient(9444, asClient)));
  EXPECT_FALSE(greeted(tlsClient(9444, asStranger)));
}

TEST_F(RunnableExamples, TlsBackendAndBridge) {
  // Capital -Verify makes s_server insist on a client certificate.
  const auto backend = tlsBackend(6443, {"-Verify", "1", "-CAfile", dir_.file("certs/ca.pem")});
  const auto plainIn = start("tls-backend.json");
  // The backend asks for a client certificate, which the plain-in example does not have: refused.
  EXPECT_FALSE(statusPage(roundTrip(port(6380), "GET / HTTP/1.0\r\n\r\n")));
  const auto bridge = start("tls-bridge.json");
  // This client presents no certificate, so the page can arrive only if the bridge shows its own
  // to the backend.
  EXPECT_TRUE(statusPage(tlsClient(7443, {}, "GET / HTTP/1.0\r\n\r\n").out));
}

// Counterpart to the refusal above: the same example gets the page once the backend stops asking
// for a certificate.
TEST_F(RunnableExamples, TlsBackendWithoutClientCertificates) {
  const auto backend = tlsBackend(6443);
  const auto plainIn = start("tls-backend.json");
  EXPECT_TRUE(statusPage(roundTrip(port(6380), "GET / HTTP/1.0\r\n\r\n")));
}

TEST_F(RunnableExamples, TunnelsSplitOverIncludedFiles) {
  const auto web = greeter(8080);
  const auto mail = greeter(2525);
  // Works on free ports because prepare() also moves those written in the two tunnel files.
  const auto split = start("split-with-includes.json");
  EXPECT_TRUE(greeted(tlsClient(8444)));
  EXPECT_TRUE(greeted(tlsClient(4465)));
}

TEST_F(RunnableExamples, SniRoutingByNameAndProtocol) {
  const auto fallback = greeter(8080);
  std::map<std::string, std::unique_ptr<Server>> routes;
  for (const auto& [name, written] : {std::pair{"api", 8081}, std::pair{"grpc", 8082}})
    routes[name] = std::make_unique<Server>([name = std::string(name)](Conn& c) { c.sendAll("route " + name + "\n"); },
                                            "127.0.0.1", port(written));
  const auto routing = start("sni-routing.json");
  EXPECT_TRUE(greeted(tlsClient(8446, {"-servername", "localhost"})));
  EXPECT_NE(tlsClient(8446, {"-servername", "v1.api.example.org"}).out.find("route api\n"), std::string::npos);
  EXPECT_NE(tlsClient(8446, {"-servername", "localhost", "-alpn", "h2"}).out.find("route grpc\n"), std::string::npos);
}

TEST_F(RunnableExamples, BackendsTakeTurnsAndFailOver) {
  // The second backend is down: its clients go on to the third.
  const auto first = greeter(8091);
  const auto third = greeter(8093);
  const auto balancing = start("backends.json");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(greeted(tlsClient(8448)));
  EXPECT_EQ(first->accepted(), 1);
  EXPECT_EQ(third->accepted(), 2);
}

TEST_F(RunnableExamples, PassThroughToTheBackendsOwnTls) {
  const auto backend = tlsBackend(6443);
  const auto passing = start("passthrough.json");
  // The client verifies the backend's certificate: the tunnel never ended TLS.
  EXPECT_TRUE(statusPage(tlsClient(8447, {"-servername", "localhost"}, "GET / HTTP/1.0\r\n\r\n").out));
  EXPECT_FALSE(statusPage(tlsClient(8447, {"-servername", "other.example.org"}, "GET / HTTP/1.0\r\n\r\n").out));
}

// The backend of the client-identity example reads who the client is from the header: here its URI name and
// the rule that admitted it.
TEST_F(RunnableExamples, ClientIdentityForTheBackend) {
  const Server backend(
      [](Conn& c) {
        std::string shown;
        if (const std::optional<ProxyHeader> header = readProxyV2Header(c)) {
          for (const ProxyTlv& tlv : header->tlvs)
            if (tlv.type == 0xE0 || tlv.type == 0xE4) shown += tlv.value + "\n";
        }
        c.sendAll(shown);
      },
      "127.0.0.1", port(9081));
  const auto identity = start("client-identity.json");
  const RunResult r = tlsClient(9445, {"-cert", dir_.file("certs/client.pem"), "-key", dir_.file("certs/client.key")});
  EXPECT_NE(r.out.find("spiffe://example.org/web\nuri:spiffe://example.org/web\n"), std::string::npos)
      << r.out << identity->err();
}

// A denied source is closed before its handshake and logged; any other is served.
TEST_F(RunnableExamples, PerClientLimits) {
  const auto backend = greeter(8080);
  const auto limited = start("per-client-limits.json");
  EXPECT_TRUE(greeted(tlsClient(8443)));
  Conn denied = Conn::dialFrom("127.0.0.2", "127.0.0.1", port(8443));
  ASSERT_TRUE(denied.valid());
  EXPECT_TRUE(denied.atEnd());
  EXPECT_TRUE(limited->waitForStderr(" end=client_refused:source_denied\n")) << limited->err();
}

// The response make-certs made is stapled for a client that asks, and the client is served.
TEST_F(RunnableExamples, OcspStapling) {
  const auto backend = greeter(8080);
  const auto stapling = start("ocsp.json");
  const RunResult asked = tlsClient(8447, {"-status"});
  EXPECT_TRUE(greeted(asked)) << asked.out << asked.err;
  EXPECT_NE(asked.out.find("Cert Status: good"), std::string::npos) << asked.out;
}

// Each example starts, every file it names loaded, without a warning about them.
class EveryExample : public RunnableExamples, public ::testing::WithParamInterface<std::string> {};

TEST_P(EveryExample, StartsWithTheMadeCertificates) {
  const auto child = start(GetParam());
  const std::string beforeStart = child->err().substr(0, child->err().find("Start successfully."));
  EXPECT_EQ(beforeStart.find("WARNING"), std::string::npos) << beforeStart;
}

std::vector<std::string> exampleNames() {
  std::vector<std::string> names;
  for (const std::string& file : exampleFiles()) names.push_back(std::filesystem::path(file).filename());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Examples, EveryExample, ::testing::ValuesIn(exampleNames()),
                         [](const ::testing::TestParamInfo<std::string>& example) {
                           return caseName(std::filesystem::path(example.param).stem().string());
                         });

}  // namespace
}  // namespace ferrygate::test
