// SPDX-License-Identifier: BSD-2-Clause
#include "config/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>

#include "base/text.h"

namespace ferrygate {

namespace {

// OpenSSL hands the header lines over as one text ("Name: value\n" each); continuation lines are folded in.
std::vector<std::pair<std::string, std::string>> parseHeaders(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().second += std::string(trimSpace(line));
    } else if (colon != std::string_view::npos) {
      headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                           std::string(trimSpace(line.substr(colon + 1))));
    }
  }
  return headers;
}

// Calls `take` for each block in order until it returns false.
template <typename Take>
void forEachBlock(std::string_view text, Take take) {
  if (text.size() > INT_MAX) return;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const size_t before = BIO_ctrl_pending(bio);
    if (PEM_read_bio(bio, &name, &header, &data, &length) == 1) {
      PemBlock block{name, parseHeaders(header), std::string(reinterpret_cast<char*>(data), length)};
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_clear_free(data, static_cast<size_t>(length));  // a private key's DER, when not encrypted
      if (!take(std::move(block))) break;
      continue;
    }
    // "no start line" means no block is left; any other failure was one broken block, already consumed.
    const bool end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (end || BIO_ctrl_pending(bio) == before) break;
  }
  BIO_free(bio);
}

}  // namespace

const std::string* PemBlock::header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::vector<PemBlock> decodePemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  forEachBlock(text, [&](PemBlock block) {
    blocks.push_back(std::move(block));
    return true;
  });
  return blocks;
}

std::optional<PemBlock> firstPemBlock(std::string_view text) {
  std::optional<PemBlock> first;
  forEachBlock(text, [&](PemBlock block) {
    first = std::move(block);
    return false;
  });
  return first;
}

X509Ref parseCertificate(std::string_view der) {
  if (der.size() > LONG_MAX) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ref cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 stops at the end of the certificate's own encoding and ignores what follows.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert = X509Ref();
  ERR_clear_error();
  return cert;
}

std::vector<X509Ref> caCertificates(std::string_view text) {
  std::vector<X509Ref> certs;
  for (const PemBlock& block : decodePemBlocks(text)) {
    if (block.Type != "CERTIFICATE" || !block.Headers.empty()) continue;
    if (X509Ref cert = parseCertificate(block.Bytes)) certs.push_back(std::move(cert));
  }
  return certs;
}

}  // namespace ferrygate
