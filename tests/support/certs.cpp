// SPDX-License-Identifier: BSD-2-Clause
#include "support/certs.h"

#include <random>
#include <stdexcept>

#include "base/process.h"

namespace ferrygate::test {

namespace {

// Found once in PATH; when it is missing, the bare name lets the run fail with the CLI's absence as its error.
const std::string& opensslPath() {
  // A function-local static, so PATH is searched on the first call and later calls reuse the
  // answer.
  static const std::string path = [] {
    const Result<std::string> found = lookPath("openssl");
    return found ? found.value() : std::string("openssl");
  }();
  return path;
}

struct CliResult {
  int status;
  std::string out, err;
};

CliResult runOpenssl(const std::vector<std::string>& args) {
  const RunResult r = runProgram({.args = args, .program = opensslPath()});
  return {r.status, r.out, r.err};
}

std::string joined(const std::vector<std::string>& items, const std::string& prefix) {
  std::string text;
  // The prefix goes on every item and the comma only between them: {"a", "b"} with "DNS:" gives
  // "DNS:a,DNS:b", and an empty list gives an empty string.
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + prefix + item;
  return text;
}

// DES-CBC is in OpenSSL 3's legacy provider only.
std::vector<std::string> providersFor(const std::string& cipher) {
  // Naming any provider stops OpenSSL from loading the default one by itself, so it has to be
  // listed beside legacy.
  if (cipher == "des") return {"-provider", "legacy", "-provider", "default"};
  return {};
}

}  // namespace

std::string openssl(const std::vector<std::string>& args) {
  const CliResult r = runOpenssl(args);
  // The message names the subcommand from the first argument, so args must not be empty.
  if (r.status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
  return r.out;
}

// Writes the private key that selfSigned and issue then use; openssl() throws on failure, so a
// returned path stands for a completed run.
std::string CertMaker::newKey(const std::string& name, const CertSpec& profile) const {
  const std::string path = dir_.file(name + ".key");
  std::vector<std::string> args{"genpkey", "-out", path};
  switch (profile.key) {
    case KeyKind::Rsa:
      args.insert(args.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(profile.rsaBits)});
      break;
    case KeyKind::Ec: args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}); break;
    case KeyKind::Ed25519: args.insert(args.end(), {"-algorithm", "ED25519"}); break;
  }
  openssl(args);
  return path;
}

std::string CertMaker::writeConfig(const std::string& name, const CertSpec& profile) const {
  // RSA keys also get keyEncipherment, which RSA key exchange needs; EC and Ed25519 keys only
  // sign. A CA gets certificate and CRL signing instead, whatever its key kind.
  std::string ext = profile.ca ? "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                               : "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature" +
                                     std::string(profile.key == KeyKind::Rsa ? ",keyEncipherment\n" : "\n");
  std::string altNames = joined(profile.dnsNames, "DNS:");
  for (const std::string& more :
       {joined(profile.ipAddresses, "IP:"), joined(profile.uris, "URI:"), joined(profile.emails, "email:")}) {
    if (!more.empty()) altNames += (altNames.empty() ? "" : ",") + more;
  }
  if (!altNames.empty()) ext += "subjectAltName = " + altNames + "\n";
  if (!profile.extendedKeyUsages.empty()) ext += "extendedKeyUsage = " + joined(profile.extendedKeyUsages, "") + "\n";
  ext += "subjectKeyIdentifier = hash\n";
  std::string subject = "CN = " + profile.commonName;
  // A field repeated in a distinguished-name section needs a distinct "<n>." prefix.
  for (size_t i = 0; i < profile.moreCommonNames.size(); ++i)
    subject += "\n" + std::to_string(i + 1) + ".CN = " + profile.moreCommonNames[i];
  if (!profile.organizationalUnit.empty()) subject += "\nOU = " + profile.organizationalUnit;
  // One file serves both steps: [req] and [dn] supply the subject without prompting, and [ext] is
  // the section that selfSigned and issue select by name.
  return dir_.write(name + ".cnf", "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n" + subject + "\n[ext]\n" + ext);
}

CertFiles CertMaker::selfSigned(const std::string& name, const CertSpec& profile) const {
  CertFiles files{dir_.file(name + ".crt"), newKey(name, profile)};
  openssl({"req", "-x509", "-new", "-key", files.key, "-config", writeConfig(name, profile), "-extensions", "ext",
           "-days", std::to_string(profile.days), "-out", files.cert});
  return files;
}

CertFiles CertMaker::issue(const std::string& name, const CertSpec& profile, const CertFiles& issuer) const {
  // The leaf gets a key of its own; the issuer's key is used only for the signature below.
  CertFiles files{dir_.file(name + ".crt"), newKey(name, profile)};
  const std::string config = writeConfig(name, profile);
  const std::string request = dir_.file(name + ".csr");
  openssl({"req", "-new", "-key", files.key, "-config", config, "-out", request});
  static std::mt19937_64 serials{std::random_device{}()};
  // The extensions are given again through -extfile because the request was made without them. The
  // shift by two leaves at most 62 bits, so the serial is a positive number, and random serials
  // keep certificates of one issuer apart.
  openssl({"x509", "-req", "-in", request, "-CA", issuer.cert, "-CAkey", issuer.key, "-set_serial",
           std::to_string(serials() >> 2), "-days", std::to_string(profile.days), "-extfile", config, "-extensions",
           "ext", "-out", files.cert});
  return files;
}

std::string CertMaker::traditionalKey(const CertFiles& files) const {
  const std::string path = files.key + ".traditional";
  openssl({"pkey", "-in", files.key, "-traditional", "-out", path});
  return keepPrivate(path);
}

std::string CertMaker::legacyEncryptedKey(const CertFiles& files, const std::string& cipher, const std::string& pass,
                                          const std::vector<std::string>& wrong) const {
  const std::string path = files.key + "." + cipher;
  const std::vector<std::string> providers = providersFor(cipher);
  // Each run encrypts with a fresh random IV, which also salts the key derivation, so a wrong pass
  // phrase that slipped through once will probably be refused next time. With two wrong phrases at
  // about 1 in 250 each, roughly one attempt in 125 has to be repeated.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::string> args{"pkey",         "-in",  files.key, "-traditional", "-" + cipher, "-passout",
                                  "pass:" + pass, "-out", path};
    args.insert(args.end(), providers.begin(), providers.end());
    openssl(args);
    bool allRefused = true;
    for (const std::string& w : wrong) {
      std::vector<std::string> check{"pkey", "-in", path, "-passin", "pass:" + w, "-noout"};
      // The check needs the same providers as the encryption: without legacy, a DES key would fail
      // for another reason than its padding and no attempt would count.
      check.insert(check.end(), providers.begin(), providers.end());
      // The provider's "unpadblock: bad decrypt" is the padding check itself failing.
      const CliResult r = runOpenssl(check);
      // A non-zero status is not enough. A wrong phrase may pass the padding check and fail later,
      // when the garbage is parsed, and that attempt must be redone too.
      allRefused = allRefused && r.status != 0 && r.err.find("unpadblock:bad decrypt") != std::string::npos;
    }
    if (allRefused) return keepPrivate(path);
  }
  throw std::runtime_error("no encryption of " + files.key + " refuses every wrong pass phrase");
}

std::string CertMaker::pkcs8EncryptedKey(const CertFiles& files, const std::string& pass) const {
  const std::string path = files.key + ".p8enc";
  // Reads the unencrypted key and writes a second file beside it, leaving files.key usable as
  // before.
  openssl({"pkcs8", "-topk8", "-in", files.key, "-v2", "aes-256-cbc", "-passout", "pass:" + pass, "-out", path});
  return keepPrivate(path);
}

const CertFiles& localhostCert() {
  // Declared before the certificate, so the directory exists when the files are made and is
  // destroyed after the paths into it.
  static const TempDir dir;
  static const CertFiles cert = CertMaker(dir).selfSigned("server", {.commonName = "localhost"});
  return cert;
}

std::string ticketKeyLine() {
  // 80 bytes make 108 base64 characters, which arrive as lines of 64 and 44. Every newline is
  // removed, then one is put back at the end.
  std::string line = openssl({"rand", "-base64", "80"});
  std::erase(line, '\n');  // the CLI wraps base64 at 64 columns
  return line + "\n";
}

}  // namespace ferrygate::test
