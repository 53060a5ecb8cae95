// SPDX-License-Identifier: BSD-2-Clause
// The configuration check (--check) through the built binary: one case per mistake an administrator makes,
// each with the exact lines it reports and the status the start would have ended with.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>

#include "support/case_name.h"
#include "support/certs.h"
#include "support/config_json.h"
#include "support/daemon.h"
#include "support/net.h"
#include "support/process.h"

namespace ferrygate::test {
namespace {

// Each table row is a function that writes its mistake into a fresh directory and returns the
// configuration text along with the findings it should cause. The parameterised test builds the
// whole expected standard error from those findings, runs the binary with --check and compares
// both text and exit status. Certificates come from one Material shared by the suite, so rows must
// treat it as read-only; whatever a row needs kept open travels back in its Arranged. Two tests
// outside the table cover a check run beside a live daemon and --check combined with another mode.
struct Material {
  TempDir dir;
  // Members initialise in declaration order, and each certificate below needs `maker`, which needs
  // `dir`; moving either one down would use it before it exists.
  CertMaker maker{dir};
  CertFiles good = maker.selfSigned("good", {.commonName = "good.test"});
  CertFiles other = maker.selfSigned("other", {.commonName = "other.test"});
  CertFiles root = maker.selfSigned("root", {.commonName = "root", .ca = true});
  // A negative lifetime puts the end of validity in the past. This one is issued by `root`, so
  // `root` has to be declared before it.
  CertFiles expired = maker.issue("expired", {.commonName = "expired.test", .days = -1}, root);
  CertFiles soon = maker.selfSigned("soon", {.commonName = "soon.test", .days = 5});
  std::string encryptedKey = maker.legacyEncryptedKey(good, "aes256", "phrase");
};

// What one case sets up in its own directory, for a listener on `port`.
struct Arranged {
  // Written to config.json as it stands, so a row may return text that is not valid JSON.
  std::string configText;
  // The expected findings, each "error: ..." or "warning: ...", and the tunnel (0) each names, or -1.
  std::vector<std::pair<int, std::string>> findings;
  // The void pointer lets one field own either a socket or a temporary directory; the deleter
  // given at construction knows the real type.
  std::shared_ptr<void> keep = nullptr;  // what must stay open while the check runs
};

struct CheckCase {
  std::string name;
  // Run inside the test body, because the port, the directory and the certificates do not exist
  // yet when the table is built.
  std::function<Arranged(const TempDir& dir, int port, const Material& m)> setup;
  int status;
  // Set for a row that needs root to check as another user; without root it is skipped.
  bool rootOnly = false;
};

// A TLS listener on `port` with one certificate, at minimum TLS 1.2 so that no weak-setting warning joins in.
Json tlsTunnel(int port, const std::string& cert, const std::string& key) {
  // The connect port 9 is repeated in the label the test expects, so a row that picked another
  // port would fail the comparison.
  Json t = tunnelJson(port, 9);
  t["listen"]["certs"] = {certJson(cert, key)};
  t["listen"]["custom"] = "minVersion: tls1.2";
  return t;
}

std::string text(const Json& config) { return config.dump(1); }

// Another program's listening socket on 127.0.0.1:`port`, closed when the last holder lets go.
std::shared_ptr<void> listeningOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  // The descriptor is boxed on the heap because a shared_ptr holds a pointer; the deleter has to
  // read it for close() before freeing the box.
  return std::shared_ptr<void>(new int(fd), [](void* p) {
    ::close(*static_cast<int*>(p));
    delete static_cast<int*>(p);
  });
}

// "2027-01-09 18:43:07 UTC", as the check writes a certificate's end of validity.
std::string notAfter(const std::string& cert) {
  std::string line = openssl({"x509", "-in", cert, "-noout", "-enddate"});  // notAfter=Jan  9 18:43:07 2027 GMT
  struct tm parts {};
  // Skips past the '=' and parses "Jan  9 18:43:07 2027"; a space in the format matches any run of
  // blanks, so the padded day is accepted. openssl prints GMT, so the fields are written out as
  // UTC with no conversion.
  strptime(line.substr(line.find('=') + 1).c_str(), "%b %d %H:%M:%S %Y", &parts);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return out;
}

// The last number is the exit status: 3 where the configuration cannot be read or has an unknown
// key, 2 for certificate and key errors, 4 for a listen address that cannot be bound, 0 when there
// are only warnings or nothing.
const CheckCase kCases[] = {
    {"MisspeltTopLevelKey",
     [](const TempDir&, int port, const Material&) {
       Json c = configJson({tunnelJson(port, 9)});
       c["reload-intervall"] = 60;
       return Arranged{
           text(c),
           {{-1, R"(error: unknown key "reload-intervall" at the top level (did you mean "reload-interval"?))"}}};
     },
     3},
    {"MisspeltTunnelKey",
     [](const TempDir&, int port, const Material&) {
       Json t = tunnelJson(port, 9);
       // The correct "listen" stays in place, so the unknown key is the only finding.
       t["lisen"] = Json::object();
       return Arranged{text(configJson({t})),
                       {{0, R"(error: unknown key "lisen" in tunnel 0 (did you mean "listen"?))"}}};
     },
     3},
    {"MisspeltListenKey",
     [](const TempDir&, int port, const Material&) {
       Json t = tunnelJson(port, 9);
       t["listen"]["idel-timeout"] = 30;
       return Arranged{text(configJson({t})),
                       {{0, R"(error: unknown key "idel-timeout" in tunnel 0 listen (did you mean "idle-timeout"?))"}}};
     },
     3},
    {"MisspeltConnectKey",
     [](const TempDir&, int port, const Material&) {
       Json t = tunnelJson(port, 9);
       t["connect"]["proxy_protocol"] = "v1";
       return Arranged{
           text(configJson({t})),
           {{0, R"(error: unknown key "proxy_protocol" in tunnel 0 connect (did you mean "proxy-protocol"?))"}}};
     },
     3},
    {"MisspeltCertificateEntryKey",
     [](const TempDir&, int port, const Material& m) {
       Json t = tlsTunnel(port, m.good.cert, m.good.key);
       // Starts from a TLS tunnel because the misspelt key needs a certificate entry to sit in.
       t["listen"]["certs"][0]["pasphrase"] = "x";
       return Arranged{
           text(configJson({t})),
           {{0, R"(error: unknown key "pasphrase" in tunnel 0 listen cert 0 (did you mean "passphrase"?))"}}};
     },
     3},
    {"MisspeltMetricsKey",
     [](const TempDir&, int port, const Material&) {
       Json c = configJson({tunnelJson(port, 9)});
       c["metrics"] = {{"adress", "127.0.0.1"}};
       return Arranged{text(c), {{-1, R"(error: unknown key "adress" in metrics (did you mean "address"?))"}}};
     },
     3},
    {"WrongType",
     [](const TempDir& dir, int port, const Material&) {
       Json t = tunnelJson(port, 9);
       // The right port number in the wrong JSON type. The finding carries -1 although its text
       // names tunnels[0], since this report has no tunnel label.
       t["listen"]["port"] = std::to_string(port);
       return Arranged{text(configJson({t})),
                       {{-1, "error: Failed to read configuration file: " + dir.file("config.json") +
                                 ". Error: json: cannot unmarshal string into field tunnels[0].listen.port of type "
                                 "int64."}}};
     },
     3},
    {"MissingInclude",
     [](const TempDir& dir, int port, const Material&) {
       (void)port;
       // Written by hand because the include line is not JSON and could not come out of dump().
       // The missing file is expected beside config.json.
       return Arranged{"{\"tunnels\":\n%missing.json\n}\n",
                       {{-1, "error: Failed to read configuration file: " + dir.file("config.json") + ". Error: stat " +
                                 dir.file("missing.json") + ": no such file or directory."}}};
     },
     3},
    {"CertificateNotMatchingItsKey",
     [](const TempDir&, int port, const Material& m) {
       // Both files are good by themselves; only the pairing is wrong, and the report names the
       // certificate, not the key.
       return Arranged{text(configJson({tlsTunnel(port, m.good.cert, m.other.key)})),
                       {{0, "error: Failed to load server certificate: " + m.good.cert +
                                ". Error: the private key does not match the public key of the leaf certificate."}}};
     },
     2},
    {"EncryptedKeyWithoutPassPhraseOrTerminal",
     [](const TempDir&, int port, const Material& m) {
       return Arranged{text(configJson({tlsTunnel(port, m.good.cert, m.encryptedKey)})),
                       {{0, "error: Failed to load server certificate: " + m.good.cert +
                                ". Error: the key is encrypted and the configuration gives no \"passphrase\" for it; "
                                "standard input is no terminal to ask for one."}}};
     },
     2},
    {"ExpiredCertificate",
     [](const TempDir&, int port, const Material& m) {
       return Arranged{
           text(configJson({tlsTunnel(port, m.expired.cert, m.expired.key)})),
           {{0, "error: certificate " + m.expired.cert + " (CN=expired.test) expired on " + notAfter(m.expired.cert)}}};
     },
     2},
    {"CertificateExpiringSoon",
     [](const TempDir&, int port, const Material& m) {
       // The "5 days" expected here follows from `.days = 5` in Material; change the two together.
       return Arranged{text(configJson({tlsTunnel(port, m.soon.cert, m.soon.key)})),
                       {{0, "warning: certificate " + m.soon.cert + " (CN=soon.test) expires on " +
                                notAfter(m.soon.cert) + ", in 5 days"}}};
     },
     0},
    {"KeyTheDaemonUserCannotRead",
     [](const TempDir& dir, int port, const Material& m) {
       // Everything but the key is open to the daemon user; the key stays its owner's alone, as made.
       TempDir* own = new TempDir;
       // A separate directory, so that opening it up with chmod leaves the shared Material
       // untouched. The user needs search permission on the directory as well as read permission
       // on the certificate, or the key would not be the only obstacle.
       CertMaker maker(*own);
       const CertFiles files = maker.selfSigned("leaf", {.commonName = "leaf.test"});
       ::chmod(own->path().c_str(), 0755);
       ::chmod(files.cert.c_str(), 0644);
       ::chmod(dir.path().c_str(), 0755);
       Json c = configJson({tlsTunnel(port, files.cert, files.key)});
       c["user"] = "nobody";
       (void)m;
       // Ownership of the directory passes to `keep`, so the files outlast this function and are
       // still there when the check runs. The deleter casts back to TempDir because deleting a
       // void pointer would not run its destructor.
       return Arranged{text(c),
                       {{-1, "error: " + files.key + " is not readable by user nobody: reloads will fail."}},
                       std::shared_ptr<void>(own, [](void* p) { delete static_cast<TempDir*>(p); })};
     },
     2, true},
    {"ListenAddressInUse",
     [](const TempDir&, int port, const Material&) {
       // Takes the tunnel's own port before the check starts. Were the holder not returned as
       // well, the socket would close on leaving this function and the bind would succeed.
       std::shared_ptr<void> holder = listeningOn(port);
       return Arranged{text(configJson({tunnelJson(port, 9)})),
                       {{0, "error: Failed to start tunnel: <127.0.0.1:" + std::to_string(port) +
                                " -> 127.0.0.1:9>. Error: listen tcp 127.0.0.1:" + std::to_string(port) +
                                ": bind: address already in use."}},
                       holder};
     },
     4},
    {"WeakListenerDefaults",
     [](const TempDir&, int port, const Material& m) {
       Json t = tlsTunnel(port, m.good.cert, m.good.key);
       // Drops the minimum version tlsTunnel sets, which is what keeps this warning out of the
       // other TLS rows.
       t["listen"].erase("custom");
       return Arranged{text(configJson({t})),
                       {{0,
                         "warning: the listener accepts TLS 1.0 and 1.1: \"minVersion: tls1.2\" in its \"custom\" "
                         "refuses them"}}};
     },
     0},
    {"OcspResponseThatCannotBeStapled",
     [](const TempDir& dir, int port, const Material& m) {
       // The file exists but holds no OCSP response; the failure costs only the stapling, hence a
       // warning and status 0.
       const std::string response = dir.write("leaf.ocsp", "not a response");
       Json t = tlsTunnel(port, m.good.cert, m.good.key);
       t["listen"]["certs"][0]["ocsp"] = response;
       return Arranged{
           text(configJson({t})),
           {{0, "warning: The OCSP response is not stapled: " + response + ". Error: no OCSP response in DER form."}}};
     },
     0},
    {"Clean",
     [](const TempDir&, int port, const Material& m) {
       // The unmodified base of the other TLS rows gives no findings, which shows that theirs come
       // from the one thing each changes.
       return Arranged{text(configJson({tlsTunnel(port, m.good.cert, m.good.key)})), {}};
     },
     0},
};

// Gives "0 errors", "1 error" and "2 errors"; only exactly one takes the singular.
std::string counted(size_t count, const std::string& what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

class ConfigCheck : public testing::TestWithParam<CheckCase> {
 protected:
  static void SetUpTestSuite() { material_ = std::make_unique<Material>(); }
  // Frees the certificates when the suite ends, which removes their temporary directory then and
  // not at static destruction.
  static void TearDownTestSuite() { material_.reset(); }
  static inline std::unique_ptr<Material> material_;
};

TEST_P(ConfigCheck, ReportsEachFindingAndTheStartsStatus) {
  const CheckCase& c = GetParam();
  // Comes before any set-up, so a skipped row creates nothing.
  if (c.rootOnly && ::geteuid() != 0) GTEST_SKIP() << "needs root to check as another user";
  TempDir dir;
  const int port = freePort();
  // Must stay a named local until the program has run: its `keep` holds the socket or directory
  // the row depends on.
  const Arranged arranged = c.setup(dir, port, *material_);
  // The name has to be config.json, because rows build their expected messages from
  // dir.file("config.json").
  const std::string path = dir.write("config.json", arranged.configText);

  std::string expected;
  size_t errors = 0, warnings = 0;
  const std::string label = "<127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:9>";
  for (const auto& [tunnel, finding] : arranged.findings) {
    expected += path + ": " + (tunnel >= 0 ? "tunnel 0 " + label + ": " : "") + finding + "\n";
    (finding.rfind("error:", 0) == 0 ? errors : warnings) += 1;
  }
  const std::string counts = counted(errors, "error") + ", " + counted(warnings, "warning");
  // Warnings alone still pass: one warning and no error ends in "SUCCESS: Configuration check
  // passed: 0 errors, 1 warning."
  expected += errors > 0 ? "ABORTED: Configuration check failed: " + counts + ".\n"
                         : "SUCCESS: Configuration check passed: " + counts + ".\n";

  const RunResult r = runProgram({.args = {"--check", "--mono", "--config", path}});
  EXPECT_EQ(r.status, c.status) << r.err;
  // Whole-text equality, so an extra line, a missing one or a different order fails as well.
  EXPECT_EQ(r.err, expected);
}

INSTANTIATE_TEST_SUITE_P(Mistakes, ConfigCheck, testing::ValuesIn(kCases), ByCaseName());

// What a reload runs first: the address that the running daemon itself listens on is no finding.
TEST(ConfigCheckBesideTheDaemon, TheDaemonsOwnListenAddressPasses) {
  // The daemon must be up before the check runs, so that its port is really taken; the
  // ListenAddressInUse row shows the same situation failing with status 4 when another program
  // holds the port.
  Daemon daemon(configJson({tunnelJson(freePort(), 9)}));
  ASSERT_TRUE(daemon.started()) << daemon.err();
  const RunResult r = runProgram({.args = {"--check", "--mono", "--config", daemon.dir().file("config.json")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "SUCCESS: Configuration check passed: 0 errors, 0 warnings.\n");
}

TEST(ConfigCheckModes, AnotherModeGivesTheExclusionReport) {
  for (const char* mode : {"--showcfg", "--foreground", "--version"}) {
    // No configuration is named: the clash of options is reported by itself, with status 1, which
    // no row of the table uses.
    const RunResult r = runProgram({.args = {"--check", mode, "--mono"}});
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.err,
              "ABORTED: Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.\n");
  }
}

}  // namespace
}  // namespace ferrygate::test
