// tests/support/tls_peers.h — throwaway certificates made with the openssl CLI, free loopback ports, and the
// independent TLS servers (openssl s_server, gnutls-serv) that the TLS tests talk to.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace ferrygate::test {

struct CertSpec {
  std::string name;    // file stem and subject common name
  std::string issuer;  // stem of a certificate made earlier; empty: self-signed
  bool ca = false;
  std::string san;     // subjectAltName value, e.g. "DNS:a.test,IP:127.0.0.1"; empty: none
  std::string eku;     // extendedKeyUsage value, e.g. "serverAuth"; empty: none
  int days = 30;       // negative: expired already
  std::string keyType = "ec";  // "ec" (P-256) or "rsa" (2048 bits)
};

// Certificates and unencrypted keys in a directory; each made by the openssl CLI.
class Pki {
 public:
  explicit Pki(std::string dir) : dir_(std::move(dir)) {}
  // Makes the certificate and its key; false (with a test failure) when openssl fails.
  bool make(const CertSpec& spec);
  std::string certPath(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string keyPath(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  std::string cert(const std::string& name) const;  // PEM text
  std::string key(const std::string& name) const;
  // The PEM texts of several certificates, concatenated, written to `file` in the directory; returns its path.
  std::string bundle(const std::string& file, const std::vector<std::string>& names) const;

 private:
  std::string dir_;
};

// The full path of a program found in PATH (empty when missing).
std::string FindProgram(const std::string& name);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// `openssl s_server` on 127.0.0.1:port with the given extra arguments, started and ready to accept.
std::unique_ptr<Child> StartOpensslServer(int port, const std::vector<std::string>& args);
// `gnutls-serv` on the port with the given extra arguments, started and ready to accept.
std::unique_ptr<Child> StartGnutlsServer(int port, const std::vector<std::string>& args);

}  // namespace ferrygate::test
