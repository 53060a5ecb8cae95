// SPDX-License-Identifier: BSD-2-Clause
// tests/unit/config/pem_fixture.h — certificate material shared by the PEM and key-pair tests, made once per
// test executable by the openssl CLI, and small editors for hand-made PEM text.
#pragma once
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "support/certs.h"

namespace ferrygate::test {

struct PemFixture {
  TempDir dir;
  CertMaker maker{dir};
  CertFiles root, intermediate, rsaLeaf, ecLeaf, edLeaf, otherEc;

  PemFixture();
  // Made on first use, shared by every test of the executable.
  static const PemFixture& get();
};

// A PEM block of `type` with `headers` (each "Name: value\n") around `bytes` in base64.
std::string PemText(const std::string& type, const std::string& headers, const std::string& bytes);
// `pem` with its "DEK-Info: ..." line's value replaced.
std::string WithDekInfo(const std::string& pem, const std::string& value);

inline PemFixture::PemFixture() {
  root = maker.selfSigned("root", {.commonName = "Test Root", .key = KeyKind::Ec, .ca = true});
  intermediate = maker.issue("intermediate", {.commonName = "Test Intermediate", .key = KeyKind::Ec, .ca = true}, root);
  rsaLeaf = maker.issue("rsa", {.commonName = "rsa.test", .dnsNames = {"rsa.test"}, .key = KeyKind::Rsa}, intermediate);
  ecLeaf = maker.issue("ec", {.commonName = "ec.test", .dnsNames = {"ec.test"}, .ipAddresses = {"127.0.0.1"}}, root);
  edLeaf = maker.issue("ed", {.commonName = "ed.test", .key = KeyKind::Ed25519}, root);
  otherEc = maker.selfSigned("other", {.commonName = "other.test"});
}

inline const PemFixture& PemFixture::get() {
  static const auto fixture = std::make_unique<PemFixture>();
  return *fixture;
}

inline std::string PemText(const std::string& type, const std::string& headers, const std::string& bytes) {
  std::string text = "-----BEGIN " + type + "-----\n" + headers + (headers.empty() ? "" : "\n");
  for (size_t at = 0; at < bytes.size(); at += 48) {
    const std::string chunk = bytes.substr(at, 48);
    std::string line(4 * ((chunk.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()),
                                  reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
    text += line.substr(0, static_cast<size_t>(n)) + "\n";
  }
  return text + "-----END " + type + "-----\n";
}

inline std::string WithDekInfo(const std::string& pem, const std::string& value) {
  const size_t start = pem.find("DEK-Info: ") + 10;
  const size_t end = pem.find('\n', start);
  return pem.substr(0, start) + value + pem.substr(end);
}

}  // namespace ferrygate::test
