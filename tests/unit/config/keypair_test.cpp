// SPDX-License-Identifier: BSD-2-Clause
#include "config/keypair.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "config/pem.h"
#include "pem_fixture.h"
#include "support/case_name.h"

namespace ferrygate::test {
namespace {

// Feeds X509KeyPair certificate and key texts in many forms and checks either the loaded pair or a
// part of the error text. Most tests go through expectOutcome, which makes the call, checks that
// the OpenSSL error queue is empty and then judges the result. Table rows hold functions that
// build their texts from the shared PemFixture. Keys with legacy encryption have suites of their
// own, one running over the ciphers and one damaging the encryption headers or data. Single tests
// cover what expectOutcome does not compare, such as chain order, the exact password text and
// copies that share their objects.
std::string subjectName(X509* cert) {
  char name[256];
  // Writes the name in the form "/CN=..." and cuts it to fit the buffer, terminator included. The
  // X509_NAME still belongs to the certificate and must not be freed here.
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  return name;
}

// The texts given to X509KeyPair.
struct Inputs {
  std::string certPem, keyPem, passphrase;
};

// Loads when `error` is empty; otherwise fails with an error text that holds `error`.
void expectOutcome(const std::string& name, const Inputs& in, const std::string& error, size_t chainLength = 1) {
  // Adds the case name to failure messages, since one test may call this function several times.
  SCOPED_TRACE(name);
  const Result<KeyPair> pair = X509KeyPair(in.certPem, in.keyPem, in.passphrase);
  // Has to come before X509_check_private_key, which can add errors of its own. The queue belongs
  // to the thread, so entries left behind would turn up in later, unrelated OpenSSL calls.
  EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue is left clean";
  if (error.empty()) {
    // A failed ASSERT leaves this function only, so the calling test goes on with its next case.
    ASSERT_TRUE(pair.ok()) << pair.error().text;
    EXPECT_EQ(pair.value().Chain.size(), chainLength);
    EXPECT_EQ(X509_check_private_key(pair.value().leaf(), pair.value().Key.get()), 1);
    // Keeps errors from the check above out of the queue test in the next call.
    ERR_clear_error();
  } else {
    ASSERT_FALSE(pair.ok());
    EXPECT_NE(pair.error().text.find(error), std::string::npos) << pair.error().text;
    // Other failures must not carry the password text, so that a wrong pass phrase can be told
    // from a damaged or unsupported key.
    if (error != kIncorrectPassword) {
      EXPECT_NE(pair.error().text, kIncorrectPassword);
    }
  }
}

// The inputs are made when the case runs: the shared certificates are made on first use, not while the
// cases are listed.
struct Case {
  std::string name;
  // A plain function pointer, so a row's lambda cannot capture anything and gets its material from
  // the fixture argument.
  Inputs (*inputs)(const PemFixture&);
  std::string error;  // empty: loads; otherwise a part of the error text
  // Compared only when the case is expected to load.
  size_t chainLength = 1;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it, failures would print the raw bytes of the row.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Shared by two tables, the inputs that load and those that are refused. Their prefixes keep the
// test names apart.
class Loads : public ::testing::TestWithParam<Case> {};

TEST_P(Loads, OrFailsWithItsError) {
  const Case& c = GetParam();
  expectOutcome(c.name, c.inputs(PemFixture::get()), c.error, c.chainLength);
}

using F = const PemFixture&;

INSTANTIATE_TEST_SUITE_P(
    PlainKeysInEveryFormAndChains, Loads,
    ::testing::Values(
        Case{"RSA, PKCS #8",
             [](F f) {
               return Inputs{f.rsaLeaf.certPem(), f.rsaLeaf.keyPem()};
             }},
        Case{"RSA, PKCS #1",
             [](F f) {
               return Inputs{f.rsaLeaf.certPem(), readFile(f.maker.traditionalKey(f.rsaLeaf))};
             }},
        Case{"ECDSA, PKCS #8",
             [](F f) {
               return Inputs{f.ecLeaf.certPem(), f.ecLeaf.keyPem()};
             }},
        Case{"ECDSA, SEC 1",
             [](F f) {
               return Inputs{f.ecLeaf.certPem(), readFile(f.maker.traditionalKey(f.ecLeaf))};
             }},
        Case{"Ed25519, PKCS #8",
             [](F f) {
               return Inputs{f.edLeaf.certPem(), f.edLeaf.keyPem()};
             }},
        Case{"leaf and intermediate",
             [](F f) {
               return Inputs{f.rsaLeaf.certPem() + f.intermediate.certPem(), f.rsaLeaf.keyPem()};
             },
             "", 2},
        Case{"other blocks in the certificate text are skipped",
             [](F f) {
               // The key block and the junk line stand before the certificate, so the search has
               // to pass over both.
               return Inputs{f.ecLeaf.keyPem() + "junk\n" + f.ecLeaf.certPem(), f.ecLeaf.keyPem()};
             }},
        Case{"a pass phrase for a plain key is ignored",
             [](F f) {
               return Inputs{f.ecLeaf.certPem(), f.ecLeaf.keyPem(), "unused"};
             }},
        Case{"text around the key block, later blocks dropped",
             [](F f) {
               // The second key does not belong to the certificate, so the case fails if any block
               // but the first is used.
               return Inputs{f.ecLeaf.certPem(), "comment\n" + f.ecLeaf.keyPem() + f.otherEc.keyPem() + "trailer"};
             }}),
    test::ByCaseName());

// The table compares only the chain's length, so the order is checked here by subject name.
TEST(X509KeyPair, ChainKeepsTheOrderOfTheCertificateText) {
  const PemFixture& f = PemFixture::get();
  const Result<KeyPair> chain = X509KeyPair(f.rsaLeaf.certPem() + f.intermediate.certPem(), f.rsaLeaf.keyPem(), "");
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(subjectName(chain.value().Chain[0].get()), "/CN=rsa.test");
  EXPECT_EQ(subjectName(chain.value().Chain[1].get()), "/CN=Test Intermediate");
}

class LegacyEncryptedKeysWithEachCipher : public ::testing::TestWithParam<std::string> {};

TEST_P(LegacyEncryptedKeysWithEachCipher, Case) {
  const PemFixture& f = PemFixture::get();
  const std::string& cipher = GetParam();
  const std::string key = readFile(f.maker.legacyEncryptedKey(f.rsaLeaf, cipher, "s3cret phrase"));
  // Makes sure the key has the header-based encryption; otherwise the cases below would test
  // another path.
  ASSERT_NE(key.find("DEK-Info: "), std::string::npos);
  const std::string cert = f.rsaLeaf.certPem();
  expectOutcome("right pass phrase", {cert, key, "s3cret phrase"}, "");
  expectOutcome("wrong pass phrase", {cert, key, "wrong"}, std::string(kIncorrectPassword));
  // An empty pass phrase counts as a wrong one and has no error of its own.
  expectOutcome("empty pass phrase", {cert, key, ""}, std::string(kIncorrectPassword));
}

// The cipher names are used unchanged as test names, which works because they hold only letters
// and digits.
INSTANTIATE_TEST_SUITE_P(X509KeyPair, LegacyEncryptedKeysWithEachCipher,
                         ::testing::Values("des", "des3", "aes128", "aes192", "aes256"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(X509KeyPair, LegacyEncryptedSec1Key) {
  const PemFixture& f = PemFixture::get();
  const std::string sec1 = readFile(f.maker.legacyEncryptedKey(f.ecLeaf, "aes256", "ec pass"));
  expectOutcome("SEC 1 key, AES-256", {f.ecLeaf.certPem(), sec1, "ec pass"}, "");
}

// expectOutcome searches for a part of the text and uses the constant. Comparing the whole text
// with a literal also catches a change to kIncorrectPassword itself.
TEST(X509KeyPair, WrongPassPhraseIsExactlyTheIncorrectPasswordText) {
  const PemFixture& f = PemFixture::get();
  const std::string key = readFile(f.maker.legacyEncryptedKey(f.ecLeaf, "aes128", "p"));
  const Result<KeyPair> pair = X509KeyPair(f.ecLeaf.certPem(), key, "wrong");
  ASSERT_FALSE(pair.ok());
  EXPECT_EQ(pair.error().text, "x509: decryption password incorrect");
}

// An AES-128 key encrypted with "p", edited: the key text from the key's PEM and the IV's hex digits.
struct MalformedCase {
  std::string name;
  std::string (*edited)(const std::string& key, const std::string& iv);
  std::string error;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedLegacyEncryptionHasItsOwnErrors : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedLegacyEncryptionHasItsOwnErrors, Case) {
  const PemFixture& f = PemFixture::get();
  const std::string key = readFile(f.maker.legacyEncryptedKey(f.ecLeaf, "aes128", "p"));
  // The offset 12 is 11 characters of cipher name plus the comma, so it holds only for a key made
  // with "aes128".
  const std::string iv = firstPemBlock(key)->header("DEK-Info")->substr(12);  // after "AES-128-CBC,"
  // The certificate and the pass phrase are right, so an error can only come from the edit.
  expectOutcome(GetParam().name, {f.ecLeaf.certPem(), GetParam().edited(key, iv), "p"}, GetParam().error);
}

using S = const std::string&;

// The headers of an encrypted block with `iv`, for blocks of a made-up body.
std::string encryptedHeaders(S iv) { return "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC," + iv + "\n"; }

// The AES IV is 16 bytes, or 32 digits. Dropping 16 digits leaves 8 bytes, adding "00" makes 17,
// and dropping one leaves an odd 31. The "ZZ" row first drops two digits, so its length stays
// right and only the digits are wrong. The body of 17 bytes is one more than an AES block.
INSTANTIATE_TEST_SUITE_P(
    X509KeyPair, MalformedLegacyEncryptionHasItsOwnErrors,
    ::testing::Values(
        MalformedCase{"cipher outside the list", [](S key, S iv) { return WithDekInfo(key, "BF-CBC," + iv); },
                      "unsupported DEK-Info cipher"},
        MalformedCase{"lower-case cipher name", [](S key, S iv) { return WithDekInfo(key, "aes-128-cbc," + iv); },
                      "unsupported DEK-Info cipher"},
        MalformedCase{"no comma", [](S key, S) { return WithDekInfo(key, "AES-128-CBC"); }, "no comma"},
        MalformedCase{"IV not hexadecimal",
                      [](S key, S iv) { return WithDekInfo(key, "AES-128-CBC," + iv.substr(2) + "ZZ"); },
                      "not hexadecimal"},
        MalformedCase{"IV of odd length", [](S key, S iv) { return WithDekInfo(key, "AES-128-CBC," + iv.substr(1)); },
                      "not hexadecimal"},
        MalformedCase{"IV too short", [](S key, S iv) { return WithDekInfo(key, "AES-128-CBC," + iv.substr(16)); },
                      "the IV has 8 bytes"},
        MalformedCase{"IV too long", [](S key, S iv) { return WithDekInfo(key, "AES-128-CBC," + iv + "00"); },
                      "the IV has 17 bytes"},
        MalformedCase{"DES IV of an AES size", [](S key, S iv) { return WithDekInfo(key, "DES-CBC," + iv); },
                      "the IV has 16 bytes, DES-CBC needs 8"},
        // OpenSSL's PEM reader already refuses a block without a body.
        MalformedCase{"no encrypted data", [](S, S iv) { return PemText("EC PRIVATE KEY", encryptedHeaders(iv), ""); },
                      "no PEM block in the key input"},
        MalformedCase{"data not a multiple of the block",
                      [](S, S iv) { return PemText("EC PRIVATE KEY", encryptedHeaders(iv), std::string(17, 'x')); },
                      "not a non-empty multiple"},
        // Only DEK-Info matters: without the Proc-Type line the block is still decrypted.
        MalformedCase{"DEK-Info without Proc-Type",
                      [](S key, S) {
                        std::string edited = key;
                        // Erases from "Proc-Type" up to, but not including, "DEK-Info". The empty
                        // error below means that the result must load.
                        return edited.erase(key.find("Proc-Type"), key.find("DEK-Info") - key.find("Proc-Type"));
                      },
                      ""}),
    test::ByCaseName());

// A well-formed PEM block with a body that is no certificate, so the failure has to come from
// parsing the body.
const std::string kNotDer = PemText("CERTIFICATE", "", "definitely not DER");

INSTANTIATE_TEST_SUITE_P(
    RefusedInputs, Loads,
    ::testing::Values(
        Case{"encrypted PKCS #8 with the right pass phrase",
             [](F f) {
               // The pass phrase is right: this form of encryption is refused as such.
               return Inputs{f.ecLeaf.certPem(), readFile(f.maker.pkcs8EncryptedKey(f.ecLeaf, "p8")), "p8"};
             },
             "encrypted PKCS #8"},
        Case{"key of another certificate",
             [](F f) {
               return Inputs{f.ecLeaf.certPem(), f.otherEc.keyPem()};
             },
             "does not match"},
        Case{"RSA certificate, EC key",
             [](F f) {
               return Inputs{f.rsaLeaf.certPem(), f.ecLeaf.keyPem()};
             },
             "does not match"},
        Case{"garbage certificate text",
             [](F f) {
               return Inputs{"garbage", f.ecLeaf.keyPem()};
             },
             "no CERTIFICATE block"},
        Case{"empty certificate text",
             [](F f) {
               return Inputs{"", f.ecLeaf.keyPem()};
             },
             "no CERTIFICATE block"},
        Case{"certificate file holding only a key",
             [](F f) {
               return Inputs{f.ecLeaf.keyPem(), f.ecLeaf.keyPem()};
             },
             "no CERTIFICATE block"},
        Case{"garbage key text",
             [](F f) {
               return Inputs{f.ecLeaf.certPem(), "garbage"};
             },
             "no PEM block in the key input"},
        Case{"empty key text",
             [](F f) {
               return Inputs{f.ecLeaf.certPem(), ""};
             },
             "no PEM block in the key input"},
        Case{"key file holding only a certificate",
             [](F f) {
               return Inputs{f.ecLeaf.certPem(), f.ecLeaf.certPem()};
             },
             "holds a CERTIFICATE block"},
        Case{"key file with a certificate first",
             [](F f) {
               // The certificate text may hold other blocks, but the key text is judged by its
               // first block, and the key behind it does not help.
               return Inputs{f.ecLeaf.certPem(), f.ecLeaf.certPem() + f.ecLeaf.keyPem()};
             },
             "holds a CERTIFICATE block"},
        Case{"truncated key",
             [](F f) {
               const std::string key = f.ecLeaf.keyPem();
               // Half of the text lacks the END line, so no complete block is left.
               return Inputs{f.ecLeaf.certPem(), key.substr(0, key.size() / 2)};
             },
             "no PEM block in the key input"},
        Case{"truncated certificate",
             [](F f) {
               const std::string cert = f.ecLeaf.certPem();
               return Inputs{cert.substr(0, cert.size() / 2), f.ecLeaf.keyPem()};
             },
             "no CERTIFICATE block"},
        Case{"leaf that is not DER",
             [](F f) {
               // The broken block comes first and takes the leaf's place; the good certificate
               // behind it is not used instead.
               return Inputs{kNotDer + f.ecLeaf.certPem(), f.ecLeaf.keyPem()};
             },
             "the leaf certificate is not a valid X.509"},
        Case{"chain certificate that is not DER",
             [](F f) {
               // The leaf is number 0, so the second block is certificate 1.
               return Inputs{f.ecLeaf.certPem() + kNotDer, f.ecLeaf.keyPem()};
             },
             "certificate 1 of the chain"},
        Case{"private key block that is not a key",
             [](F f) {
               // The label is accepted and the body fails to parse. The next row has the same body
               // under a label that is refused.
               return Inputs{f.ecLeaf.certPem(), PemText("PRIVATE KEY", "", "xyz")};
             },
             "not a PKCS #1"},
        Case{"key block of another type",
             [](F f) {
               return Inputs{f.ecLeaf.certPem(), PemText("PUBLIC KEY", "", "xyz")};
             },
             "holds a PUBLIC KEY block"}),
    test::ByCaseName());

TEST(X509KeyPair, CopiesShareTheObjects) {
  const PemFixture& f = PemFixture::get();
  // Held in an optional so that the original can be destroyed while the copy lives on.
  std::optional<KeyPair> original = X509KeyPair(f.ecLeaf.certPem(), f.ecLeaf.keyPem(), "").value();
  const KeyPair copy = *original;
  EXPECT_EQ(copy.leaf(), original->leaf());
  EXPECT_EQ(copy.Key.get(), original->Key.get());
  original.reset();
  // Works only if the copy keeps its own hold on the objects after the original is gone.
  EXPECT_EQ(subjectName(copy.leaf()), "/CN=ec.test");
  EXPECT_EQ(X509_check_private_key(copy.leaf(), copy.Key.get()), 1);
}

}  // namespace
}  // namespace ferrygate::test
