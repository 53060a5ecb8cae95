#include "support/certs.h"

#include <unistd.h>

#include <random>
#include <stdexcept>

namespace ferrygate::test {

namespace {

std::string opensslPath() {
  static const std::string path = [] {
    const char* env = std::getenv("PATH");
    std::string dirs = env ? env : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      const std::string candidate = dirs.substr(start, end - start) + "/openssl";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return std::string("/usr/bin/openssl");
  }();
  return path;
}

struct CliResult {
  int status;
  std::string out, err;
};

CliResult runOpenssl(const std::vector<std::string>& args) {
  const RunResult r = RunProgram({.args = args, .program = opensslPath()});
  return {r.status, r.out, r.err};
}

std::string joined(const std::vector<std::string>& items, const std::string& prefix) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + prefix + item;
  return text;
}

// DES-CBC is in OpenSSL 3's legacy provider only.
std::vector<std::string> providersFor(const std::string& cipher) {
  if (cipher == "des") return {"-provider", "legacy", "-provider", "default"};
  return {};
}

}  // namespace

std::string Openssl(const std::vector<std::string>& args) {
  const CliResult r = runOpenssl(args);
  if (r.status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
  return r.out;
}

std::string CertMaker::newKey(const std::string& name, KeyKind kind) const {
  const std::string path = dir_.file(name + ".key");
  std::vector<std::string> args{"genpkey", "-out", path};
  switch (kind) {
    case KeyKind::Rsa:
      args.insert(args.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
      break;
    case KeyKind::Ec:
      args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
      break;
    case KeyKind::Ed25519:
      args.insert(args.end(), {"-algorithm", "ED25519"});
      break;
  }
  Openssl(args);
  return path;
}

std::string CertMaker::writeConfig(const std::string& name, const CertSpec& spec) const {
  std::string ext = spec.ca ? "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                            : "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature" +
                                  std::string(spec.key == KeyKind::Rsa ? ",keyEncipherment\n" : "\n");
  std::string altNames = joined(spec.dnsNames, "DNS:");
  const std::string ips = joined(spec.ipAddresses, "IP:");
  if (!ips.empty()) altNames += (altNames.empty() ? "" : ",") + ips;
  if (!altNames.empty()) ext += "subjectAltName = " + altNames + "\n";
  if (!spec.extendedKeyUsages.empty()) ext += "extendedKeyUsage = " + joined(spec.extendedKeyUsages, "") + "\n";
  ext += "subjectKeyIdentifier = hash\n";
  return dir_.write(name + ".cnf", "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + spec.commonName +
                                       "\n[ext]\n" + ext);
}

CertFiles CertMaker::selfSigned(const std::string& name, const CertSpec& spec) const {
  CertFiles files{dir_.file(name + ".crt"), newKey(name, spec.key)};
  Openssl({"req", "-x509", "-new", "-key", files.key, "-config", writeConfig(name, spec), "-extensions", "ext",
           "-days", std::to_string(spec.days), "-out", files.cert});
  return files;
}

CertFiles CertMaker::issue(const std::string& name, const CertSpec& spec, const CertFiles& issuer) const {
  CertFiles files{dir_.file(name + ".crt"), newKey(name, spec.key)};
  const std::string config = writeConfig(name, spec);
  const std::string request = dir_.file(name + ".csr");
  Openssl({"req", "-new", "-key", files.key, "-config", config, "-out", request});
  static std::mt19937_64 serials{std::random_device{}()};
  Openssl({"x509", "-req", "-in", request, "-CA", issuer.cert, "-CAkey", issuer.key, "-set_serial",
           std::to_string(serials() >> 2), "-days", std::to_string(spec.days), "-extfile", config, "-extensions",
           "ext", "-out", files.cert});
  return files;
}

std::string CertMaker::traditionalKey(const CertFiles& files) const {
  const std::string path = files.key + ".traditional";
  Openssl({"pkey", "-in", files.key, "-traditional", "-out", path});
  return path;
}

std::string CertMaker::legacyEncryptedKey(const CertFiles& files, const std::string& cipher,
                                          const std::string& pass, const std::vector<std::string>& wrong) const {
  const std::string path = files.key + "." + cipher;
  const std::vector<std::string> providers = providersFor(cipher);
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::string> args{"pkey", "-in", files.key, "-traditional", "-" + cipher, "-passout",
                                  "pass:" + pass, "-out", path};
    args.insert(args.end(), providers.begin(), providers.end());
    Openssl(args);
    bool allRefused = true;
    for (const std::string& w : wrong) {
      std::vector<std::string> check{"pkey", "-in", path, "-passin", "pass:" + w, "-noout"};
      check.insert(check.end(), providers.begin(), providers.end());
      // The provider's "unpadblock: bad decrypt" is the padding check itself failing.
      const CliResult r = runOpenssl(check);
      allRefused = allRefused && r.status != 0 && r.err.find("unpadblock:bad decrypt") != std::string::npos;
    }
    if (allRefused) return path;
  }
  throw std::runtime_error("no encryption of " + files.key + " refuses every wrong pass phrase");
}

std::string CertMaker::pkcs8EncryptedKey(const CertFiles& files, const std::string& pass) const {
  const std::string path = files.key + ".p8enc";
  Openssl({"pkcs8", "-topk8", "-in", files.key, "-v2", "aes-256-cbc", "-passout", "pass:" + pass, "-out", path});
  return path;
}

}  // namespace ferrygate::test
