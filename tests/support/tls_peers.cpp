#include "support/tls_peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace ferrygate::test {

namespace {

bool runOpenssl(const std::vector<std::string>& args) {
  RunOptions options;
  options.program = FindProgram("openssl");
  options.args = args;
  const RunResult result = RunProgram(options);
  if (result.status != 0) ADD_FAILURE() << "openssl " << args[0] << " failed: " << result.err;
  return result.status == 0;
}

std::string extensions(const CertSpec& spec) {
  std::string text = "[v3]\n";
  if (spec.ca) {
    text += "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign,digitalSignature\n";
  } else {
    text += "basicConstraints=CA:FALSE\n";
  }
  if (!spec.san.empty()) text += "subjectAltName=" + spec.san + "\n";
  if (!spec.eku.empty()) text += "extendedKeyUsage=" + spec.eku + "\n";
  text += "subjectKeyIdentifier=hash\n";
  if (!spec.issuer.empty()) text += "authorityKeyIdentifier=keyid\n";
  return text;
}

}  // namespace

bool Pki::make(const CertSpec& spec) {
  const std::string base = dir_ + "/" + spec.name;
  std::vector<std::string> keyArgs{"genpkey", "-out", base + ".key"};
  if (spec.keyType == "rsa") {
    keyArgs.insert(keyArgs.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  } else {
    keyArgs.insert(keyArgs.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  }
  if (!runOpenssl(keyArgs)) return false;
  if (!runOpenssl({"req", "-new", "-key", base + ".key", "-subj", "/CN=" + spec.name, "-out", base + ".csr"})) {
    return false;
  }
  TempDir scratch;
  const std::string extFile = scratch.write("ext.cnf", extensions(spec));
  static std::mt19937_64 serials{std::random_device{}()};
  std::vector<std::string> sign{"x509", "-req", "-in", base + ".csr", "-out", base + ".pem",
                                "-days", std::to_string(spec.days), "-extfile", extFile, "-extensions", "v3",
                                "-set_serial", std::to_string(serials() >> 2)};
  if (spec.issuer.empty()) {
    sign.insert(sign.end(), {"-signkey", base + ".key"});
  } else {
    sign.insert(sign.end(), {"-CA", certPath(spec.issuer), "-CAkey", keyPath(spec.issuer)});
  }
  return runOpenssl(sign);
}

std::string Pki::cert(const std::string& name) const { return ReadFile(certPath(name)); }
std::string Pki::key(const std::string& name) const { return ReadFile(keyPath(name)); }

std::string Pki::bundle(const std::string& file, const std::vector<std::string>& names) const {
  std::string text;
  for (const std::string& name : names) text += cert(name);
  const std::string path = dir_ + "/" + file;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

std::unique_ptr<Child> StartOpensslServer(int port, const std::vector<std::string>& args) {
  RunOptions options;
  options.program = FindProgram("openssl");
  options.args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto child = std::make_unique<Child>(options);
  if (!child->waitForStdout("ACCEPT")) ADD_FAILURE() << "s_server did not start: " << child->err();
  return child;
}

std::unique_ptr<Child> StartGnutlsServer(int port, const std::vector<std::string>& args) {
  RunOptions options;
  options.program = FindProgram("gnutls-serv");
  options.args = {"-p", std::to_string(port)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto child = std::make_unique<Child>(options);
  if (!child->waitForStdout("listening on IPv4")) ADD_FAILURE() << "gnutls-serv did not start: " << child->err();
  return child;
}

}  // namespace ferrygate::test
