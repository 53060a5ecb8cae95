#include "config/keypair.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "config/pem.h"
#include "pem_fixture.h"

namespace ferrygate::test {
namespace {

std::string subjectName(X509* cert) {
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  return name;
}

struct Case {
  std::string name;
  std::string certPem, keyPem, passphrase;
  std::string error;  // empty: loads; otherwise a part of the error text
  size_t chainLength = 1;
};

void expectOutcome(const Case& c) {
  SCOPED_TRACE(c.name);
  const Result<KeyPair> pair = X509KeyPair(c.certPem, c.keyPem, c.passphrase);
  EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue is left clean";
  if (c.error.empty()) {
    ASSERT_TRUE(pair.ok()) << pair.error().text;
    EXPECT_EQ(pair.value().Chain.size(), c.chainLength);
    EXPECT_EQ(X509_check_private_key(pair.value().leaf(), pair.value().Key.get()), 1);
    ERR_clear_error();
  } else {
    ASSERT_FALSE(pair.ok());
    EXPECT_NE(pair.error().text.find(c.error), std::string::npos) << pair.error().text;
    if (c.error != kIncorrectPassword) {
      EXPECT_NE(pair.error().text, kIncorrectPassword);
    }
  }
}

TEST(X509KeyPair, PlainKeysInEveryFormAndChains) {
  const PemFixture& f = PemFixture::get();
  const CertMaker& maker = f.maker;
  const std::string rsaChain = f.rsaLeaf.certPem() + f.intermediate.certPem();
  const Case cases[] = {
      {"RSA, PKCS #8", f.rsaLeaf.certPem(), f.rsaLeaf.keyPem(), ""},
      {"RSA, PKCS #1", f.rsaLeaf.certPem(), ReadFile(maker.traditionalKey(f.rsaLeaf)), ""},
      {"ECDSA, PKCS #8", f.ecLeaf.certPem(), f.ecLeaf.keyPem(), ""},
      {"ECDSA, SEC 1", f.ecLeaf.certPem(), ReadFile(maker.traditionalKey(f.ecLeaf)), ""},
      {"Ed25519, PKCS #8", f.edLeaf.certPem(), f.edLeaf.keyPem(), ""},
      {"leaf and intermediate", rsaChain, f.rsaLeaf.keyPem(), "", "", 2},
      {"other blocks in the certificate text are skipped", f.ecLeaf.keyPem() + "junk\n" + f.ecLeaf.certPem(),
       f.ecLeaf.keyPem(), ""},
      {"a pass phrase for a plain key is ignored", f.ecLeaf.certPem(), f.ecLeaf.keyPem(), "unused"},
      {"text around the key block, later blocks dropped", f.ecLeaf.certPem(),
       "comment\n" + f.ecLeaf.keyPem() + f.otherEc.keyPem() + "trailer", ""},
  };
  for (const Case& c : cases) expectOutcome(c);

  const Result<KeyPair> chain = X509KeyPair(rsaChain, f.rsaLeaf.keyPem(), "");
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(subjectName(chain.value().Chain[0].get()), "/CN=rsa.test");
  EXPECT_EQ(subjectName(chain.value().Chain[1].get()), "/CN=Test Intermediate");
}

TEST(X509KeyPair, LegacyEncryptedKeysWithEachCipher) {
  const PemFixture& f = PemFixture::get();
  const CertMaker& maker = f.maker;
  for (const std::string cipher : {"des", "des3", "aes128", "aes192", "aes256"}) {
    const std::string key = ReadFile(maker.legacyEncryptedKey(f.rsaLeaf, cipher, "s3cret phrase"));
    ASSERT_NE(key.find("DEK-Info: "), std::string::npos);
    const std::string cert = f.rsaLeaf.certPem();
    const Case cases[] = {
        {cipher + ": right pass phrase", cert, key, "s3cret phrase"},
        {cipher + ": wrong pass phrase", cert, key, "wrong", std::string(kIncorrectPassword)},
        {cipher + ": empty pass phrase", cert, key, "", std::string(kIncorrectPassword)},
    };
    for (const Case& c : cases) expectOutcome(c);
  }
  const std::string sec1 = ReadFile(maker.legacyEncryptedKey(f.ecLeaf, "aes256", "ec pass"));
  expectOutcome({"SEC 1 key, AES-256", f.ecLeaf.certPem(), sec1, "ec pass"});
}

TEST(X509KeyPair, WrongPassPhraseIsExactlyTheIncorrectPasswordText) {
  const PemFixture& f = PemFixture::get();
  const std::string key = ReadFile(f.maker.legacyEncryptedKey(f.ecLeaf, "aes128", "p"));
  const Result<KeyPair> pair = X509KeyPair(f.ecLeaf.certPem(), key, "wrong");
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().text, "x509: decryption password incorrect");
}

TEST(X509KeyPair, MalformedLegacyEncryptionHasItsOwnErrors) {
  const PemFixture& f = PemFixture::get();
  const std::string key = ReadFile(f.maker.legacyEncryptedKey(f.ecLeaf, "aes128", "p"));
  const std::string cert = f.ecLeaf.certPem();
  const std::string dek = firstPemBlock(key)->header("DEK-Info")->substr(12);  // the IV after "AES-128-CBC,"
  const std::string headers = "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC," + dek + "\n";
  const Case cases[] = {
      {"cipher outside the list", cert, WithDekInfo(key, "BF-CBC," + dek), "p", "unsupported DEK-Info cipher"},
      {"lower-case cipher name", cert, WithDekInfo(key, "aes-128-cbc," + dek), "p", "unsupported DEK-Info cipher"},
      {"no comma", cert, WithDekInfo(key, "AES-128-CBC"), "p", "no comma"},
      {"IV not hexadecimal", cert, WithDekInfo(key, "AES-128-CBC," + dek.substr(2) + "ZZ"), "p", "not hexadecimal"},
      {"IV of odd length", cert, WithDekInfo(key, "AES-128-CBC," + dek.substr(1)), "p", "not hexadecimal"},
      {"IV too short", cert, WithDekInfo(key, "AES-128-CBC," + dek.substr(16)), "p", "the IV has 8 bytes"},
      {"IV too long", cert, WithDekInfo(key, "AES-128-CBC," + dek + "00"), "p", "the IV has 17 bytes"},
      {"DES IV of an AES size", cert, WithDekInfo(key, "DES-CBC," + dek), "p", "the IV has 16 bytes, DES-CBC needs 8"},
      // OpenSSL's PEM reader already refuses a block without a body.
      {"no encrypted data", cert, PemText("EC PRIVATE KEY", headers, ""), "p", "no PEM block in the key input"},
      {"data not a multiple of the block", cert, PemText("EC PRIVATE KEY", headers, std::string(17, 'x')), "p",
       "not a non-empty multiple"},
  };
  for (const Case& c : cases) expectOutcome(c);

  // Only DEK-Info matters: without the Proc-Type line the block is still decrypted.
  std::string noProcType = key;
  noProcType.erase(noProcType.find("Proc-Type"), noProcType.find("DEK-Info") - noProcType.find("Proc-Type"));
  expectOutcome({"DEK-Info without Proc-Type", cert, noProcType, "p"});
}

TEST(X509KeyPair, RefusedInputs) {
  const PemFixture& f = PemFixture::get();
  const CertMaker& maker = f.maker;
  const std::string cert = f.ecLeaf.certPem(), key = f.ecLeaf.keyPem();
  const std::string notDer = PemText("CERTIFICATE", "", "definitely not DER");
  const Case cases[] = {
      {"encrypted PKCS #8 with the right pass phrase", cert, ReadFile(maker.pkcs8EncryptedKey(f.ecLeaf, "p8")), "p8",
       "encrypted PKCS #8"},
      {"key of another certificate", cert, f.otherEc.keyPem(), "", "does not match"},
      {"RSA certificate, EC key", f.rsaLeaf.certPem(), key, "", "does not match"},
      {"garbage certificate text", "garbage", key, "", "no CERTIFICATE block"},
      {"empty certificate text", "", key, "", "no CERTIFICATE block"},
      {"certificate file holding only a key", key, key, "", "no CERTIFICATE block"},
      {"garbage key text", cert, "garbage", "", "no PEM block in the key input"},
      {"empty key text", cert, "", "", "no PEM block in the key input"},
      {"key file holding only a certificate", cert, cert, "", "holds a CERTIFICATE block"},
      {"key file with a certificate first", cert, cert + key, "", "holds a CERTIFICATE block"},
      {"truncated key", cert, key.substr(0, key.size() / 2), "", "no PEM block in the key input"},
      {"truncated certificate", cert.substr(0, cert.size() / 2), key, "", "no CERTIFICATE block"},
      {"leaf that is not DER", notDer + cert, key, "", "the leaf certificate is not a valid X.509"},
      {"chain certificate that is not DER", cert + notDer, key, "", "certificate 1 of the chain"},
      {"private key block that is not a key", cert, PemText("PRIVATE KEY", "", "xyz"), "", "not a PKCS #1"},
      {"key block of another type", cert, PemText("PUBLIC KEY", "", "xyz"), "", "holds a PUBLIC KEY block"},
  };
  for (const Case& c : cases) expectOutcome(c);
}

TEST(X509KeyPair, CopiesShareTheObjects) {
  const PemFixture& f = PemFixture::get();
  std::optional<KeyPair> original = X509KeyPair(f.ecLeaf.certPem(), f.ecLeaf.keyPem(), "").value();
  const KeyPair copy = *original;
  EXPECT_EQ(copy.leaf(), original->leaf());
  EXPECT_EQ(copy.Key.get(), original->Key.get());
  original.reset();
  EXPECT_EQ(subjectName(copy.leaf()), "/CN=ec.test");
  EXPECT_EQ(X509_check_private_key(copy.leaf(), copy.Key.get()), 1);
}

}  // namespace
}  // namespace ferrygate::test
