// SPDX-License-Identifier: BSD-2-Clause
// The connection log through the built binary: every way a connection ends, produced by a real peer doing
// what causes it, read back from the daemon's standard error and parsed as logfmt.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/process.h"
#include "support/tls_peers.h"
#include "support/wait.h"

namespace ferrygate::test {
namespace {

using namespace std::chrono_literals;

// Each test starts a daemon on a free port, lets a client or backend end a connection in one
// particular way, then waits for the log line and compares its fields. `logLines` picks the log
// lines out of standard error, has `parseLogfmt` split them and checks their keys against this
// list, so the order here is part of the test. Failed handshakes and failed dials are table-driven
// suites; relays, resets and the values of the "log" key have tests of their own. The
// certificates, the silent and closing backends and the refused port are function statics, made on
// first use and shared by the cases.
const std::vector<std::string> kFields = {"ts",        "tunnel",      "client", "backend",        "tls",
                                          "cipher",    "sni",         "alpn",   "client_subject", "bytes_in",
                                          "bytes_out", "duration_ms", "end"};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One escape of a quoted value, after the backslash; none when it is not one the log writes.
std::optional<std::string> unescape(std::string_view line, size_t& at) {
  // `at` comes in on the character after the backslash and is left one past the escape, which the
  // caller has to allow for.
  if (at >= line.size()) return std::nullopt;
  const char c = line[at++];
  switch (c) {
    case '"': return "\"";
    case '\\': return "\\";
    case 'n': return "\n";
    case 'r': return "\r";
    case 't': return "\t";
    case 'u': {
      if (at + 4 > line.size()) return std::nullopt;
      const std::string hex(line.substr(at, 4));
      at += 4;
      // Only lower-case digits pass, and the check comes before `stoi`, which would throw on text
      // without a digit. For example "001b" yields the single byte 0x1b.
      if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
      return std::string(1, static_cast<char>(std::stoi(hex, nullptr, 16)));
    }
    default: return std::nullopt;
  }
}

// A logfmt line: key=value pairs, one blank apart; a value is bare (no blanks, quotes or '=') or quoted with
// backslash escapes. None when the line is not that.
std::optional<Fields> parseLogfmt(std::string_view line) {
  Fields fields;
  size_t at = 0;
  while (at < line.size()) {
    // From the second field on, exactly one blank is consumed here. A second blank would become
    // part of the key and be refused below, and a trailing blank fails because no '=' follows it.
    if (!fields.empty() && line[at++] != ' ') return std::nullopt;
    const size_t equals = line.find('=', at);
    // An empty key, as in "=x", is refused along with a missing '='.
    if (equals == std::string_view::npos || equals == at) return std::nullopt;
    const std::string key(line.substr(at, equals - at));
    if (key.find_first_of(" \"") != std::string::npos) return std::nullopt;
    at = equals + 1;
    std::string value;
    if (at < line.size() && line[at] == '"') {
      for (++at;; ++at) {
        // The line ended before the closing quote.
        if (at >= line.size()) return std::nullopt;
        if (line[at] == '"') break;
        if (line[at] != '\\') {
          value += line[at];
          continue;
        }
        ++at;
        const std::optional<std::string> escaped = unescape(line, at);
        if (!escaped) return std::nullopt;
        value += *escaped;
        // `unescape` already stands past the escape and the loop is about to advance again;
        // without this step the character after each escape would be skipped, even a closing
        // quote.
        --at;
      }
      // Steps over the closing quote. Text directly after it, as in "x"y, then fails the blank
      // check of the next round.
      ++at;
    } else {
      // `min` turns npos, the result for the last field, into the end of the line.
      const size_t end = std::min(line.find(' ', at), line.size());
      value = std::string(line.substr(at, end - at));
      // A bare value may not be empty, so a field without content has to be written as a pair of
      // quotes.
      if (value.empty() || value.find_first_of("\"=") != std::string::npos) return std::nullopt;
      at = end;
    }
    fields.emplace_back(key, value);
  }
  return fields;
}

using LogLine = std::map<std::string, std::string>;

// The log lines in the daemon's standard error, each checked to be logfmt with exactly the log's fields
// in their order.
std::vector<LogLine> logLines(const std::string& err) {
  std::vector<LogLine> lines;
  size_t start = 0;
  // Only text that ends in a newline is looked at, so a line still being written is left for a
  // later call.
  for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(err).substr(start, end - start);
    // Standard error also carries the daemon's other messages; these are passed over.
    if (!line.starts_with("ts=")) continue;
    const std::optional<Fields> fields = parseLogfmt(line);
    if (!fields) {
      ADD_FAILURE() << "not logfmt: " << line;
      continue;
    }
    std::vector<std::string> keys;
    LogLine parsed;
    for (const auto& [key, value] : *fields) {
      // The keys are kept in a list beside the map because the map would hide their order and any
      // repeated key.
      keys.push_back(key);
      parsed[key] = value;
    }
    EXPECT_EQ(keys, kFields) << line;
    lines.push_back(parsed);
  }
  return lines;
}

// Waits for `count` log lines and returns them (fewer when they do not come).
std::vector<LogLine> waitForLines(Daemon& daemon, size_t count) {
  // The outcome of the wait is dropped on purpose: callers assert the number of lines, which also
  // catches surplus ones already written. Each poll parses the whole text again, so one malformed
  // line can be reported several times.
  waitUntil([&] { return logLines(daemon.err()).size() >= count; });
  return logLines(daemon.err());
}

// The test's own end of the connection, which is what the daemon should log as the client.
std::string localAddress(const Conn& conn) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Whether `text` has the shape of `pattern`, where each '9' stands for a digit.
bool shaped(const std::string& text, const std::string& pattern) {
  // Equal lengths make the indexing of `pattern` below valid.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast is needed because `isdigit` is undefined for negative values, which a plain char
    // can hold. A '9' in the pattern can't ask for a literal nine.
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

std::string labelOf(int listenPort, const std::string& backend) {
  return "<127.0.0.1:" + std::to_string(listenPort) + " -> " + backend + ">";
}

// Works on its own copy of the configuration, so the caller's value stays as it was.
Json withLog(Json config, const std::string& mode) {
  config["log"] = mode;
  return config;
}

// A root, a server certificate for a.test (ECDSA) and client certificates: one it issued, one of nobody.
struct Pki {
  TempDir dir;
  CertFiles root, server, client, stranger;
  Pki() {
    CertMaker make(dir);
    root = make.selfSigned("root", {.commonName = "Test Root", .ca = true});
    server = make.issue("server", {.commonName = "a.test", .dnsNames = {"a.test"}}, root);
    client = make.issue("client", {.commonName = "client", .extendedKeyUsages = {"clientAuth"}}, root);
    stranger = make.selfSigned("stranger", {.commonName = "stranger", .extendedKeyUsages = {"clientAuth"}});
  }
};

// Built once, on the first call, and shared from then on; the suites below already call it while
// their parameter lists are put together.
const Pki& pki() {
  static const Pki made;
  return made;
}

// A plain tunnel, or a TLS listener with `listen` merged into its listen side.
Json tunnelWith(int port, int backendPort, const Json& listen = Json()) {
  Json tunnel = tunnelJson(port, backendPort);
  // Null and an empty object differ here: null gives the plain tunnel, while `Json::object()`
  // gives a TLS listener with the server certificate and no further settings.
  if (listen.is_null()) return tunnel;
  tunnel["listen"]["certs"] = Json::array({certJson(pki().server.cert, pki().server.key)});
  tunnel["listen"].update(listen);
  return tunnel;
}

// Standard input is empty, and without -ign_eof s_client would quit on its end; with it the client
// stays until the server closes, or until the timeout.
RunResult sClient(int port, std::vector<std::string> args) {
  std::vector<std::string> all{"s_client", "-connect", loopback(port), "-ign_eof"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram({.args = all, .program = peerProgram("openssl"), .stdinText = "", .timeout = 15s});
}

std::vector<std::string> presenting(const CertFiles& cert) { return {"-cert", cert.cert, "-key", cert.key}; }

const std::string kBanner = "hello-from-backend\n";

void greet(Conn& conn) { conn.sendAll(kBanner); }

TEST(ConnectionLog, ACleanRelayCountsEveryByteBothWays) {
  // The two sizes differ, so counts swapped between the directions would be noticed.
  const std::string request = randomBytes(300001, 1);
  const std::string answer = randomBytes(123457, 2);
  Server backend([&](Conn& conn) {
    // Answers only when the whole request arrived; a short one leaves the client without the
    // answer and fails the test at its read.
    if (conn.readAll().size() == request.size()) conn.sendAll(answer);
  });
  const int port = freePort();
  Daemon daemon(withLog(configJson({tunnelWith(port, backend.port())}), "connections"));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn client = Conn::dial("127.0.0.1", port);
  ASSERT_TRUE(client.sendAll(request));
  // The backend reads to the end of the stream before it answers, so the client has to close its
  // sending side before it waits for the answer.
  client.shutdownSend();
  ASSERT_EQ(client.readAll(), answer);

  const std::vector<LogLine> lines = waitForLines(daemon, 1);
  ASSERT_EQ(lines.size(), 1u) << daemon.err();
  const LogLine& line = lines[0];
  EXPECT_TRUE(shaped(line.at("ts"), "9999-99-99T99:99:99.999Z")) << line.at("ts");
  EXPECT_EQ(line.at("tunnel"), labelOf(port, loopback(backend.port())));
  EXPECT_EQ(line.at("client"), localAddress(client));
  EXPECT_EQ(line.at("backend"), loopback(backend.port()));
  // A plain tunnel still logs the TLS fields, with empty values.
  for (const char* empty : {"tls", "cipher", "sni", "alpn", "client_subject"}) EXPECT_EQ(line.at(empty), "") << empty;
  EXPECT_EQ(line.at("bytes_in"), std::to_string(request.size()));
  EXPECT_EQ(line.at("bytes_out"), std::to_string(answer.size()));
  const std::string& duration = line.at("duration_ms");
  // The pattern is as many nines as the value has characters. An empty value would match an empty
  // pattern, hence the separate check.
  EXPECT_TRUE(!duration.empty() && shaped(duration, std::string(duration.size(), '9'))) << duration;
  EXPECT_EQ(line.at("end"), "clean");
}

TEST(ConnectionLog, AClientResetEndsAsReset) {
  Server backend(echoBack);
  const int port = freePort();
  Daemon daemon(withLog(configJson({tunnelWith(port, backend.port())}), "connections"));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  Conn client = Conn::dial("127.0.0.1", port);
  ASSERT_TRUE(client.sendAll("ping"));
  // Reading the echo first makes sure four bytes have gone each way before the reset, so both
  // counts are settled.
  ASSERT_EQ(client.readExactly(4), "ping");
  client.reset();

  const std::vector<LogLine> lines = waitForLines(daemon, 1);
  ASSERT_EQ(lines.size(), 1u) << daemon.err();
  EXPECT_EQ(lines[0].at("end"), "reset");
  EXPECT_EQ(lines[0].at("bytes_in"), "4");
  EXPECT_EQ(lines[0].at("bytes_out"), "4");
}

TEST(ConnectionLog, ATlsClientIsDescribed) {
  Server backend(greet);
  const int port = freePort();
  // The listener has to offer h2 itself, or there would be no protocol to agree on and log.
  const Json listen = {{"client-auth", "required"}, {"ca", {pki().root.cert}}, {"custom", "nextProtos: h2"}};
  Daemon daemon(withLog(configJson({tunnelWith(port, backend.port(), listen)}), "connections"));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  std::vector<std::string> args = presenting(pki().client);
  args.insert(args.end(), {"-servername", "a.test", "-alpn", "h2", "-tls1_3"});
  const RunResult result = sClient(port, args);
  // The banner on the client's output shows that the handshake succeeded and data was relayed
  // before the log is examined.
  ASSERT_NE(result.out.find(kBanner), std::string::npos) << result.out << result.err;

  const std::vector<LogLine> lines = waitForLines(daemon, 1);
  ASSERT_EQ(lines.size(), 1u) << daemon.err();
  const LogLine& line = lines[0];
  EXPECT_EQ(line.at("tls"), "TLSv1.3");
  EXPECT_TRUE(line.at("cipher").starts_with("TLS_")) << line.at("cipher");
  EXPECT_EQ(line.at("sni"), "a.test");
  EXPECT_EQ(line.at("alpn"), "h2");
  EXPECT_EQ(line.at("client_subject"), "CN=client");
  // The client sent no application data; the handshake's own traffic is not counted.
  EXPECT_EQ(line.at("bytes_in"), "0");
  EXPECT_EQ(line.at("bytes_out"), std::to_string(kBanner.size()));
  EXPECT_EQ(line.at("end"), "clean");
}

// What a failing client does, against the listener of its case.
struct HandshakeCase {
  std::string name;
  Json listen;
  std::function<void(int port)> client;
  std::string end;
  // Cases that leave it out get an empty string, which is then the expected value.
  std::string subject;  // the refused certificate's, named only once its chain was verified
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

std::function<void(int)> sClientWith(std::vector<std::string> args) {
  // `args` is captured by value because the client runs long after this function has returned. The
  // client's own result is ignored: the case is judged by the log.
  return [args](int port) { sClient(port, args); };
}

// Connects and sends `bytes` (maybe none), then closes.
std::function<void(int)> leaveAfter(std::string bytes) {
  return [bytes](int port) {
    Conn conn = Conn::dial("127.0.0.1", port);
    conn.sendAll(bytes);
  };
}

class HandshakeFailures : public testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeFailures, AreLoggedWithTheirReason) {
  const HandshakeCase& c = GetParam();
  Server backend(greet);
  const int port = freePort();
  Daemon daemon(withLog(configJson({tunnelWith(port, backend.port(), c.listen)}), "connections"));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  c.client(port);

  const std::vector<LogLine> lines = waitForLines(daemon, 1);
  ASSERT_EQ(lines.size(), 1u) << daemon.err();
  EXPECT_EQ(lines[0].at("end"), c.end);
  // Nothing is relayed after a failed handshake, so both counts must be zero, yet the line still
  // names the configured backend.
  EXPECT_EQ(lines[0].at("bytes_in"), "0");
  EXPECT_EQ(lines[0].at("bytes_out"), "0");
  EXPECT_EQ(lines[0].at("backend"), loopback(backend.port()));
  EXPECT_EQ(lines[0].at("client_subject"), c.subject);
}

Json required() { return {{"client-auth", "required"}, {"ca", {pki().root.cert}}}; }

// AES128-GCM-SHA256 needs an RSA key and the server's is ECDSA, so no suite is left; TLS 1.2 is
// forced because 1.3 suites don't depend on the key type. The untrusted certificate is tried in
// both versions, since a TLS 1.3 client finishes its side before the server has judged its
// certificate. The pinned case lists the client's own certificate and presents the stranger's.
INSTANTIATE_TEST_SUITE_P(
    ConnectionLog, HandshakeFailures,
    testing::Values(
        HandshakeCase{"a version above the maximum",
                      {{"custom", "maxVersion: tls1.2"}},
                      sClientWith({"-tls1_3"}),
                      "handshake_failed:version"},
        HandshakeCase{"no suite for the key", Json::object(), sClientWith({"-tls1_2", "-cipher", "AES128-GCM-SHA256"}),
                      "handshake_failed:cipher"},
        HandshakeCase{"no client certificate", required(), sClientWith({}), "handshake_failed:no_certificate"},
        HandshakeCase{"an untrusted client certificate", required(), sClientWith(presenting(pki().stranger)),
                      "handshake_failed:bad_certificate"},
        HandshakeCase{"an untrusted client certificate in tls 1.2", required(), sClientWith([] {
                        std::vector<std::string> args = presenting(pki().stranger);
                        args.push_back("-tls1_2");
                        return args;
                      }()),
                      "handshake_failed:bad_certificate"},
        HandshakeCase{"a certificate that is not pinned",
                      {{"client-auth", "request"}, {"client-verify", "cert"}, {"ca", {pki().client.cert}}},
                      sClientWith(presenting(pki().stranger)),
                      "handshake_failed:pin"},
        HandshakeCase{"a certificate no allow rule admits",
                      [] {
                        // Starts from `required()` so that the client's chain verifies and the
                        // allow list alone refuses it. That is why this case expects a subject.
                        Json listen = required();
                        listen["allow"] = {"cn:someone else"};
                        return listen;
                      }(),
                      sClientWith(presenting(pki().client)), "handshake_failed:allow", "CN=client"},
        HandshakeCase{"a client that leaves at once", Json::object(), leaveAfter(""), "handshake_failed:eof"},
        HandshakeCase{"a client that leaves within its hello", Json::object(), leaveAfter("\x16\x03\x01\x02\x00\x01"),
                      "handshake_failed:eof"}),
    ByCaseName());

struct DialCase {
  std::string name;
  // A function because each test picks its listening port only when it runs, while the backend's
  // address is known when the table is built.
  std::function<Json(int port)> tunnel;  // the tunnel listening on `port`
  std::string backend;                   // as logged
  std::string end;
};

void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

// One listener for the whole program, so the port configured in the tunnel and the port expected
// in the log are the same.
SilentListener& silentListener() {
  static SilentListener listener;
  return listener;
}

// The handler returns without sending a byte, so a TLS handshake towards this backend gets no
// answer.
Server& closingBackend() {
  static Server server([](Conn&) {});
  return server;
}

// A port nothing listens on, the same for every case of the test program.
int refusedPort() {
  static const int port = freePort();
  return port;
}

class DialFailures : public testing::TestWithParam<DialCase> {};

TEST_P(DialFailures, AreLoggedWithTheirReason) {
  const DialCase& c = GetParam();
  const int port = freePort();
  Daemon daemon(withLog(configJson({c.tunnel(port)}), "connections"));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  Conn client = Conn::dial("127.0.0.1", port);
  // The daemon accepts the client before the dial has failed, so the client sees a connection that
  // ends without data and not a refusal.
  EXPECT_TRUE(client.atEnd());

  const std::vector<LogLine> lines = waitForLines(daemon, 1);
  ASSERT_EQ(lines.size(), 1u) << daemon.err();
  EXPECT_EQ(lines[0].at("end"), c.end);
  EXPECT_EQ(lines[0].at("backend"), c.backend);
  EXPECT_EQ(lines[0].at("client"), localAddress(client));
}

// The .invalid domain is reserved and never resolves, which makes the lookup fail without
// depending on a real host name.
INSTANTIATE_TEST_SUITE_P(
    ConnectionLog, DialFailures,
    testing::Values(DialCase{"a refused connection", [](int port) { return tunnelJson(port, refusedPort()); },
                             loopback(refusedPort()), "dial_failed:refused"},
                    DialCase{"a backend that never answers",
                             [](int port) {
                               Json tunnel = tunnelJson(port, silentListener().port());
                               tunnel["connect"]["timeout"] = 1;
                               return tunnel;
                             },
                             loopback(silentListener().port()), "dial_failed:timeout"},
                    DialCase{
                        "an unknown host",
                        [](int port) { return tunnelJson(endpointJson(port), endpointJson(443, "nowhere.invalid")); },
                        "nowhere.invalid:443", "dial_failed:resolve"},
                    DialCase{"a backend without tls",
                             [](int port) {
                               Json tunnel = tunnelJson(port, closingBackend().port());
                               // Verification is skipped so that a certificate can't be the
                               // reason; what fails is the handshake itself.
                               tunnel["connect"].update({{"tls", true}, {"server-verify", "skip"}});
                               return tunnel;
                             },
                             loopback(closingBackend().port()), "dial_failed:tls"}),
    ByCaseName());

TEST(ConnectionLog, ErrorsLogsOnlyFailedHandshakesAndDials) {
  Server backend(echoBack);
  // Three tunnels in one daemon: one that relays, one that expects TLS and one whose backend
  // refuses.
  const int relayed = freePort(), handshaking = freePort(), refused = freePort();
  Daemon daemon(
      withLog(configJson({tunnelWith(relayed, backend.port()), tunnelWith(handshaking, backend.port(), Json::object()),
                          tunnelJson(refused, refusedPort())}),
              "errors"));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  // Successful relays come before and after the failed handshake; if clean connections were logged
  // too, there would be more than two lines.
  EXPECT_EQ(roundTrip(relayed, "relayed"), "relayed");
  leaveAfter("")(handshaking);
  EXPECT_EQ(roundTrip(relayed, "relayed again"), "relayed again");
  EXPECT_TRUE(Conn::dial("127.0.0.1", refused).atEnd());

  std::vector<LogLine> lines = waitForLines(daemon, 2);
  ASSERT_EQ(lines.size(), 2u) << daemon.err();
  std::vector<std::string> ends{lines[0].at("end"), lines[1].at("end")};
  // The two failures belong to separate connections, so the test doesn't rely on the order of
  // their lines.
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{"dial_failed:refused", "handshake_failed:eof"}));
}

TEST(ConnectionLog, WithoutTheKeyNothingIsLogged) {
  Server backend(echoBack);
  const int relayed = freePort(), refused = freePort();
  Daemon daemon(configJson({tunnelWith(relayed, backend.port()), tunnelJson(refused, refusedPort())}));
  ASSERT_TRUE(daemon.started()) << daemon.err();

  EXPECT_EQ(roundTrip(relayed, "relayed"), "relayed");
  EXPECT_TRUE(Conn::dial("127.0.0.1", refused).atEnd());
  // Waits for the ordinary report of the failed dial first. Checking at once could pass merely
  // because the daemon had not handled the connection yet.
  ASSERT_TRUE(daemon.waitForReports("Failed to dial to backend server: ", 1)) << daemon.err();
  EXPECT_EQ(daemon.err().find("ts="), std::string::npos) << daemon.err();
}

TEST(ConnectionLog, AnotherWordEndsTheStart) {
  Daemon daemon(withLog(configJson({tunnelJson(freePort(), freePort())}), "everything"));
  // The daemon must exit by itself, with the same status 3 that an unreadable configuration file
  // gives, so the test waits for the process and not for a started daemon.
  ASSERT_EQ(daemon.child().wait(10s), 3) << daemon.err();
  EXPECT_NE(daemon.child().err().find("\"log\" must be \"errors\" or \"connections\""), std::string::npos)
      << daemon.child().err();
}

}  // namespace
}  // namespace ferrygate::test
