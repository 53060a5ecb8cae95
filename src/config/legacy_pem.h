// SPDX-License-Identifier: BSD-2-Clause
// config/legacy_pem.h — decryption of PEM blocks encrypted the legacy way (RFC 1423: a "DEK-Info" header
// naming the cipher and IV, the key derived from the pass phrase with MD5).
#pragma once
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/pem.h"

namespace ferrygate {

// The error text of a wrong pass phrase; callers recognise a wrong pass phrase by exactly this text.
inline constexpr std::string_view kIncorrectPassword = "x509: decryption password incorrect";

// Whether the block is encrypted the legacy way (it has a "DEK-Info" header).
bool isLegacyEncrypted(const PemBlock& block);

// The block's decrypted bytes. The header must name DES-CBC, DES-EDE3-CBC or AES-128/192/256-CBC and an IV
// of exactly one cipher block in hexadecimal, and the data must be a non-empty multiple of the block size.
// Decrypted data without valid RFC 1423 padding gives kIncorrectPassword; every other fault its own error.
Result<std::string> decryptLegacyPem(const PemBlock& block, std::string_view passphrase);

}  // namespace ferrygate
