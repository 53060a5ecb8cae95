// SPDX-License-Identifier: BSD-2-Clause
#include "config/ocsp.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrygate {
namespace {

// Every length modulo 3 comes back byte for byte, NUL and high bytes included.
TEST(OcspData, RoundTripsEveryLength) {
  std::string der;
  for (int size = 0; size < 8; ++size) {
    const std::string data = ocspDataOf(der);
    EXPECT_EQ(data.size() % 4, 0u) << data;
    const Result<std::string> back = ocspDerOf(data);
    ASSERT_TRUE(back.ok()) << data;
    EXPECT_EQ(back.value(), der) << data;
    der.push_back(static_cast<char>(size * 0x25));
  }
  EXPECT_FALSE(ocspDerOf("abc").ok());
  EXPECT_FALSE(ocspDerOf("ab!=").ok());
}

TEST(OcspResponse, BytesThatAreNoResponseSayWhy) {
  // Nothing, text, a response cut short, a response with bytes after it.
  const std::string unauthorized("\x30\x03\x0a\x01\x06", 5);
  for (const std::string& der : {std::string(), std::string("junk"), unauthorized.substr(0, 4), unauthorized + "x"}) {
    const Result<OcspAnswer> answer = examineOcspResponse(der, "");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text, "no OCSP response in DER form");
  }
  const Result<OcspAnswer> refused = examineOcspResponse(unauthorized, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "the responder refused to answer (unauthorized)");
}

// Only good and revoked answers within [thisUpdate, nextUpdate) are stapled.
TEST(OcspResponse, StapledWithinItsValidity) {
  const OcspAnswer good{OcspStatus::good, 1000, 2000};
  EXPECT_FALSE(unstapledBecause(good, 1000));
  EXPECT_FALSE(unstapledBecause(good, 1999));
  EXPECT_EQ(unstapledBecause(good, 2000)->text, "the response is past its next update");
  EXPECT_EQ(unstapledBecause(good, 999)->text, "the response is not valid yet");
  EXPECT_FALSE(unstapledBecause(OcspAnswer{OcspStatus::revoked, 1000, 0}, 5000));
  EXPECT_EQ(unstapledBecause(OcspAnswer{OcspStatus::unknown, 1000, 2000}, 1500)->text,
            "the responder does not know the certificate");
}

}  // namespace
}  // namespace ferrygate
