// SPDX-License-Identifier: BSD-2-Clause
// tests/support/certs.h — throwaway certificate material for tests, made at test time by the openssl CLI:
// root CAs, intermediates and leaves with chosen names, addresses and key usages, and keys in every PEM
// form FerryGate reads (PKCS #8, PKCS #1/SEC 1, legacy-encrypted, PKCS #8 encrypted).
#pragma once
#include <string>
#include <vector>

#include "support/process.h"

namespace ferrygate::test {

enum class KeyKind { Rsa, Ec, Ed25519 };

struct CertSpec {
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  std::vector<std::string> extendedKeyUsages;  // "serverAuth", "clientAuth"; empty: no such extension
  KeyKind key = KeyKind::Ec;
  int rsaBits = 2048;                        // the size of an RSA key
  bool ca = false;                           // may issue certificates (a root or an intermediate)
  int days = 30;                             // validity from now; negative: expired already
  std::string organizationalUnit;            // empty: none in the subject
  std::vector<std::string> uris;             // URI alternative names
  std::vector<std::string> emails;           // e-mail (rfc822Name) alternative names
  std::vector<std::string> moreCommonNames;  // further CN entries of the subject, after commonName
};

// A certificate and its private key as PEM files; the key in unencrypted PKCS #8 form.
struct CertFiles {
  std::string cert, key;
  std::string certPem() const { return readFile(cert); }
  std::string keyPem() const { return readFile(key); }
};

// Runs the openssl CLI (found in PATH) with `args`; returns its standard output. Throws with the CLI's
// error output when it fails, which fails the calling test.
std::string openssl(const std::vector<std::string>& args);

// Makes files in a temporary directory; every name given is a file stem within it. Keys are readable by
// their owner alone, as they are kept.
class CertMaker {
 public:
  explicit CertMaker(const TempDir& dir) : dir_(dir) {}

  CertFiles selfSigned(const std::string& name, const CertSpec& profile) const;
  CertFiles issue(const std::string& name, const CertSpec& profile, const CertFiles& issuer) const;

  // The key in its algorithm's own form: PKCS #1 "RSA PRIVATE KEY" or SEC 1 "EC PRIVATE KEY".
  std::string traditionalKey(const CertFiles& files) const;
  // The key in its own form, encrypted the legacy way (DEK-Info) with the openssl cipher option `cipher`
  // ("des", "des3", "aes128", "aes192", "aes256"). The RFC 1423 padding check lets about one wrong pass
  // phrase in 250 through; the encryption is redone until each of `wrong` is refused by that check, so tests
  // can count on those being reported as wrong.
  std::string legacyEncryptedKey(const CertFiles& files, const std::string& cipher, const std::string& pass,
                                 const std::vector<std::string>& wrong = {"", "wrong"}) const;
  // The key as "ENCRYPTED PRIVATE KEY" (PKCS #8, AES-256-CBC).
  std::string pkcs8EncryptedKey(const CertFiles& files, const std::string& pass) const;

 private:
  std::string newKey(const std::string& name, const CertSpec& profile) const;
  std::string writeConfig(const std::string& name, const CertSpec& profile) const;
  const TempDir& dir_;
};

// One session-ticket key of 80 random bytes as a line of a ticket-key file: base64 on one line.
std::string ticketKeyLine();

// A self-signed server certificate for "localhost", made once per test program and kept until it ends.
const CertFiles& localhostCert();

}  // namespace ferrygate::test
