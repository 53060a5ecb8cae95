// SPDX-License-Identifier: BSD-2-Clause
#include "config/legacy_pem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <memory>

#include "base/format.h"

namespace ferrygate {

namespace {

struct CipherInfo {
  std::string_view name;  // as written in DEK-Info, and the name OpenSSL fetches it by
  bool legacy;            // only the legacy provider has it
};

constexpr CipherInfo kCiphers[] = {
    {"DES-CBC", true}, {"DES-EDE3-CBC", false}, {"AES-128-CBC", false}, {"AES-192-CBC", false}, {"AES-256-CBC", false},
};

// DES-CBC lives in OpenSSL 3's legacy provider. It is loaded into a library context of its own, so the
// legacy algorithms never become visible to the TLS contexts, which use the default one.
OSSL_LIB_CTX* legacyContext() {
  // Initialised once, on the first request for a legacy cipher; a failed load is remembered as
  // null and not tried again.
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one, so
    // both are named.
    if (lib && (!OSSL_PROVIDER_load(lib, "legacy") || !OSSL_PROVIDER_load(lib, "default"))) {
      OSSL_LIB_CTX_free(lib);
      lib = nullptr;
    }
    // Provider loading may leave entries in the error queue, and opensslError would later report
    // the oldest of them as its reason.
    ERR_clear_error();
    return lib;
  }();
  return context;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decodeHex(std::string_view hex) {
  // Two digits make one byte, so "1F" gives 1 * 16 + 15 = 31. Empty input gives an empty string,
  // which the caller's IV length check rejects.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = hexDigit(hex[i]), low = hexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// Key and plaintext buffers are wiped when they go.
struct Wiped {
  std::string bytes;
  explicit Wiped(size_t size) : bytes(size, '\0') {}
  // The string keeps the size it was constructed with, so this covers the whole buffer on every
  // return path.
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes.data()); }
};

using CipherPtr = std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const auto* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

bool isLegacyEncrypted(const PemBlock& block) { return block.header("DEK-Info") != nullptr; }

Result<std::string> decryptLegacyPem(const PemBlock& block, std::string_view passphrase) {
  const std::string* dekInfo = block.header("DEK-Info");
  if (!dekInfo) return Error{"the PEM block is not encrypted"};
  const size_t comma = dekInfo->find(',');
  if (comma == std::string::npos) return Error{"malformed DEK-Info header: no comma before the IV"};
  const std::string_view name = std::string_view(*dekInfo).substr(0, comma);
  const CipherInfo* info = nullptr;
  // The match is exact and case-sensitive.
  for (const CipherInfo& c : kCiphers) {
    if (c.name == name) info = &c;
  }
  if (!info) return Error{formatText("unsupported DEK-Info cipher %q", {name})};

  OSSL_LIB_CTX* lib = info->legacy ? legacyContext() : nullptr;
  if (info->legacy && !lib)
    return Error{formatText("cipher %s is not available: the legacy provider did not load", {name})};
  CipherPtr cipher(EVP_CIPHER_fetch(lib, std::string(name).c_str(), nullptr), EVP_CIPHER_free);
  ERR_clear_error();
  if (!cipher) return Error{formatText("cipher %s is not available", {name})};
  const int blockSize = EVP_CIPHER_get_block_size(cipher.get());

  const std::optional<std::string> iv = decodeHex(std::string_view(*dekInfo).substr(comma + 1));
  if (!iv) return Error{"malformed DEK-Info header: the IV is not hexadecimal"};
  // Key derivation reads eight salt bytes from the IV and the cipher reads a full block, so a
  // shorter one would be read past its end. AES needs 16 bytes, or 32 hex digits.
  if (iv->size() != static_cast<size_t>(blockSize)) {
    return Error{
        formatText("malformed DEK-Info header: the IV has %d bytes, %s needs %d", {iv->size(), name, blockSize})};
  }
  const std::string& data = block.Bytes;
  // With 16-byte blocks, 40 bytes fail because 8 are left over. The upper bound keeps the int cast
  // and the later length sums from overflowing.
  if (data.empty() || data.size() % blockSize != 0 || data.size() > static_cast<size_t>(INT_MAX - blockSize)) {
    return Error{formatText("encrypted PEM data of %d bytes is not a non-empty multiple of the block size %d",
                            {data.size(), blockSize})};
  }
  if (passphrase.size() > INT_MAX) return Error{"the pass phrase is too long"};

  // RFC 1423 key: MD5 over pass phrase and salt, repeated over the previous digest; the salt is the IV's
  // first eight bytes.
  Wiped key(static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())));
  // One MD5 digest gives 16 bytes, so an AES-256 key of 32 takes two rounds. No IV is derived,
  // since the header supplies it.
  if (EVP_BytesToKey(cipher.get(), EVP_md5(), bytesOf(*iv), bytesOf(passphrase), static_cast<int>(passphrase.size()), 1,
                     key.data(), nullptr) <= 0) {
    // The reason must be read before the queue is cleared.
    Error error = opensslError("deriving the PEM key failed");
    ERR_clear_error();
    return error;
  }

  Wiped plain(data.size() + blockSize);
  int length = 0, tail = 0;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // OpenSSL's own padding check is turned off; otherwise a wrong pass phrase would usually fail in
  // the final call with a general error, and callers that compare against kIncorrectPassword would
  // not recognise it.
  const bool decrypted =
      ctx && EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), bytesOf(*iv), nullptr) &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &length, bytesOf(data), static_cast<int>(data.size())) &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &tail);
  if (!decrypted) {
    Error error = opensslError("decrypting the PEM block failed");
    ERR_clear_error();
    return error;
  }
  length += tail;

  // The padding is the only check RFC 1423 offers for the pass phrase: 1 to block-size bytes, each
  // holding the count.
  const auto pad = static_cast<unsigned char>(plain.bytes[length - 1]);
  // Plaintext ending in 04 04 04 04 loses four bytes. A wrong pass phrase can still pass by
  // chance, for instance when the last byte happens to be 01, so success does not prove that it
  // was right.
  bool padded = pad >= 1 && pad <= blockSize && pad <= length;
  for (int i = 0; padded && i < pad; ++i) padded = static_cast<unsigned char>(plain.bytes[length - 1 - i]) == pad;
  if (!padded) return Error{std::string(kIncorrectPassword)};
  return std::string(plain.bytes, 0, static_cast<size_t>(length - pad));
}

}  // namespace ferrygate
