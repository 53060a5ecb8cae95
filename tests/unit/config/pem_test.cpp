// SPDX-License-Identifier: BSD-2-Clause
#include "config/pem.h"

#include <gtest/gtest.h>

#include "pem_fixture.h"
#include "support/case_name.h"

namespace ferrygate::test {
namespace {

// Checks PEM decoding, single-certificate parsing and the choice of CA certificates, using the
// shared fixture's certificates and hand-made blocks. The helpers take DER out of a block or
// respell its text, and the table's functions combine them into inputs once a case runs. derOf
// reads the first block without a check, so its text must contain one.
std::string derOf(const std::string& pem) { return firstPemBlock(pem)->Bytes; }

// The same block with its whole base64 body on one line.
std::string oneLine(const std::string& pem) {
  // The body runs from the line after BEGIN up to the END marker. Header lines would be joined
  // into the base64, so this suits only blocks without headers.
  const size_t bodyStart = pem.find('\n') + 1, bodyEnd = pem.find("-----END");
  std::string body = pem.substr(bodyStart, bodyEnd - bodyStart);
  std::erase(body, '\n');
  // The line feed goes back in because the END marker has to start a line of its own.
  return pem.substr(0, bodyStart) + body + "\n" + pem.substr(bodyEnd);
}

TEST(Pem, DecodesEveryBlockWhateverItsType) {
  const PemFixture& f = PemFixture::get();
  const std::string key = readFile(f.maker.legacyEncryptedKey(f.ecLeaf, "aes128", "p", {}));
  const std::vector<PemBlock> blocks =
      decodePemBlocks("intro\n" + f.root.certPem() + "between\n" + key + f.ecLeaf.keyPem() + "outro");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].Type, "CERTIFICATE");
  EXPECT_TRUE(blocks[0].Headers.empty());
  EXPECT_EQ(blocks[1].Type, "EC PRIVATE KEY");
  ASSERT_EQ(blocks[1].Headers.size(), 2u);
  EXPECT_EQ(blocks[1].Headers[0], (std::pair<std::string, std::string>{"Proc-Type", "4,ENCRYPTED"}));
  ASSERT_NE(blocks[1].header("DEK-Info"), nullptr);
  // Compares the 12 characters up to and including the comma; what follows is the initialisation
  // vector, which changes with each encryption.
  EXPECT_EQ(blocks[1].header("DEK-Info")->substr(0, 12), "AES-128-CBC,");
  EXPECT_EQ(blocks[2].Type, "PRIVATE KEY");
  EXPECT_FALSE(firstPemBlock("no blocks at all").has_value());
}

TEST(Pem, ParseCertificateNeedsExactlyOneCertificate) {
  const std::string der = derOf(PemFixture::get().root.certPem());
  EXPECT_TRUE(parseCertificate(der));
  // Bytes after the certificate, a missing last byte and no bytes at all must each be refused.
  EXPECT_FALSE(parseCertificate(der + "xx"));
  EXPECT_FALSE(parseCertificate(der.substr(0, der.size() - 1)));
  EXPECT_FALSE(parseCertificate(""));
}

// The texts are made when the case runs: the shared certificates are made on first use, not while the cases
// are listed.
struct CaCase {
  std::string name;
  // A plain function pointer, so the lambdas in the table can't capture and get the fixture as
  // their argument.
  std::string (*text)(const PemFixture&);
  size_t count;  // the certificates taken
};

void PrintTo(const CaCase& c, std::ostream* os) { *os << c.name; }

class CACertificatesTakeOnlyHeaderlessCertificateBlocksThatParse : public ::testing::TestWithParam<CaCase> {};

TEST_P(CACertificatesTakeOnlyHeaderlessCertificateBlocksThatParse, Case) {
  const CaCase& c = GetParam();
  EXPECT_EQ(caCertificates(c.text(PemFixture::get())).size(), c.count);
}

using F = const PemFixture&;

std::string rootDer(F f) { return derOf(f.root.certPem()); }

// Expects bare line feeds: "a\nb\n" becomes "a\r\nb\r\n", while text already in CRLF would get a
// second carriage return.
std::string withCrlf(const std::string& text) {
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

// Where a refused block comes first, the count of 1 is the valid certificate after it, so a bad
// block must be skipped without ending the scan. The X509 CERTIFICATE row holds valid DER and
// still counts 0, because the block type decides.
INSTANTIATE_TEST_SUITE_P(
    Pem, CACertificatesTakeOnlyHeaderlessCertificateBlocksThatParse,
    ::testing::Values(
        CaCase{"two certificates", [](F f) { return f.root.certPem() + f.otherEc.certPem(); }, 2},
        CaCase{"junk block, then a certificate",
               [](F f) { return PemText("CERTIFICATE", "", "junk") + f.otherEc.certPem(); }, 1},
        CaCase{"trailing bytes after the DER",
               [](F f) { return PemText("CERTIFICATE", "", rootDer(f) + "x") + f.otherEc.certPem(); }, 1},
        CaCase{"certificate with headers",
               [](F f) { return PemText("CERTIFICATE", "Comment: x\n", rootDer(f)) + f.otherEc.certPem(); }, 1},
        CaCase{"X509 CERTIFICATE block", [](F f) { return PemText("X509 CERTIFICATE", "", rootDer(f)); }, 0},
        CaCase{"private key only", [](F f) { return f.root.keyPem(); }, 0},
        CaCase{"empty text", [](F) { return std::string(); }, 0},
        CaCase{"CRLF line ends and text around",
               [](F f) { return "before\r\n" + withCrlf(f.root.certPem()) + "after"; }, 1},
        CaCase{"base64 on one long line", [](F f) { return oneLine(f.root.certPem()); }, 1}),
    ByCaseName());

}  // namespace
}  // namespace ferrygate::test
