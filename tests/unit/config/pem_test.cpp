#include "config/pem.h"

#include <gtest/gtest.h>

#include "pem_fixture.h"

namespace ferrygate::test {
namespace {

std::string derOf(const std::string& pem) { return firstPemBlock(pem)->Bytes; }

// The same block with its whole base64 body on one line.
std::string oneLine(const std::string& pem) {
  const size_t bodyStart = pem.find('\n') + 1, bodyEnd = pem.find("-----END");
  std::string body = pem.substr(bodyStart, bodyEnd - bodyStart);
  std::erase(body, '\n');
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
  EXPECT_EQ(blocks[1].header("DEK-Info")->substr(0, 12), "AES-128-CBC,");
  EXPECT_EQ(blocks[2].Type, "PRIVATE KEY");
  EXPECT_FALSE(firstPemBlock("no blocks at all").has_value());
}

TEST(Pem, ParseCertificateNeedsExactlyOneCertificate) {
  const std::string der = derOf(PemFixture::get().root.certPem());
  EXPECT_TRUE(parseCertificate(der));
  EXPECT_FALSE(parseCertificate(der + "xx"));
  EXPECT_FALSE(parseCertificate(der.substr(0, der.size() - 1)));
  EXPECT_FALSE(parseCertificate(""));
}

TEST(Pem, CACertificatesTakeOnlyHeaderlessCertificateBlocksThatParse) {
  const PemFixture& f = PemFixture::get();
  const std::string root = f.root.certPem(), other = f.otherEc.certPem();
  const std::string rootDer = derOf(root);
  std::string crlf;
  for (char c : root) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    std::string name, text;
    size_t count;
  };
  const Case cases[] = {
      {"two certificates", root + other, 2},
      {"junk block, then a certificate", PemText("CERTIFICATE", "", "junk") + other, 1},
      {"trailing bytes after the DER", PemText("CERTIFICATE", "", rootDer + "x") + other, 1},
      {"certificate with headers", PemText("CERTIFICATE", "Comment: x\n", rootDer) + other, 1},
      {"X509 CERTIFICATE block", PemText("X509 CERTIFICATE", "", rootDer), 0},
      {"private key only", f.root.keyPem(), 0},
      {"empty text", "", 0},
      {"CRLF line ends and text around", "before\r\n" + crlf + "after", 1},
      {"base64 on one long line", oneLine(root), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(caCertificates(c.text).size(), c.count) << c.name;
}

}  // namespace
}  // namespace ferrygate::test
