// SPDX-License-Identifier: BSD-2-Clause
// config/pem.h — PEM text: its blocks (type, headers, decoded bytes), X.509 certificates from DER, and the
// CA certificates a PEM text holds.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/ossl.h"

namespace ferrygate {

struct PemBlock {
  std::string Type;                                          // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::vector<std::pair<std::string, std::string>> Headers;  // "Name: value" lines, in order
  std::string Bytes;                                         // the decoded base64 body

  // The value of the first header called `name`, or null.
  const std::string* header(std::string_view name) const;
};

// Every block of the text in order, whatever its type. Text before, between and after blocks is skipped,
// and so is a block whose framing or base64 is broken.
std::vector<PemBlock> decodePemBlocks(std::string_view text);
// The first block of the text, if there is one.
std::optional<PemBlock> firstPemBlock(std::string_view text);

// An X.509 certificate from DER bytes that it fills exactly (trailing bytes make it fail); null on failure.
X509Ref parseCertificate(std::string_view der);

// The CA certificates of a PEM text: the "CERTIFICATE" blocks without headers whose bytes are exactly one
// certificate, in order. Every other block is skipped.
std::vector<X509Ref> caCertificates(std::string_view text);

}  // namespace ferrygate
