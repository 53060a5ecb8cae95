// SPDX-License-Identifier: BSD-2-Clause
// The chain checks of a store prepared with CRLs, judged by X509_verify_cert as a handshake judges a peer's
// chain: the lists a configured CA signed are vouched for once, every other list is OpenSSL's to check, and
// the outcome of each check is OpenSSL's own (revoked, forged, stale, an intermediate's list or none).
#include "tls/crl_check.h"

#include <gtest/gtest.h>

#include "config/crl.h"
#include "config/pem.h"
#include "support/case_name.h"
#include "support/certs.h"
#include "support/revoking_ca.h"
#include "tls/tls_material.h"

namespace ferrygate {
namespace {

using test::CertFiles;

// root -> alice, bob, inter -> carol; "forger" is another key under root's name. Root revokes alice, inter
// revokes carol; the forger signs a list under root's name that revokes nobody.
struct Pki {
  test::TempDir dir;
  CertFiles root, forger, inter, alice, bob, carol;
  std::string rootCrl, interCrl, forgedCrl, staleCrl;
  Pki() {
    test::CertMaker make(dir);
    const std::vector<std::string> client{"clientAuth"};
    root = make.selfSigned("root", {.commonName = "Revoking Root", .ca = true});
    forger = make.selfSigned("forger", {.commonName = "Revoking Root", .ca = true});
    inter = make.issue("inter", {.commonName = "Intermediate", .ca = true}, root);
    alice = make.issue("alice", {.commonName = "alice", .extendedKeyUsages = client}, root);
    bob = make.issue("bob", {.commonName = "bob", .extendedKeyUsages = client}, root);
    carol = make.issue("carol", {.commonName = "carol", .extendedKeyUsages = client}, inter);
    const test::RevokingCa rootCa(dir, "root", root), interCa(dir, "inter", inter), forgerCa(dir, "forger", forger);
    rootCa.revoke(alice);
    interCa.revoke(carol);
    rootCrl = rootCa.crl("root");
    interCrl = interCa.crl("inter", test::CrlForm::der);
    forgedCrl = forgerCa.crl("forged");
    staleCrl = rootCa.crl("stale", test::CrlForm::pem, true);
  }
};

const Pki& pki() {
  static const Pki made;
  return made;
}

X509Ref certOf(const CertFiles& files) { return caCertificates(files.certPem()).front(); }

// The store of a listener whose "ca" is the root and whose "crl" lists `crlFiles`.
X509StoreRef preparedStore(const std::vector<std::string>& crlFiles) {
  Result<CaStore> ca = buildCaStore(List<CertItem>{{CertItem{"root", pki().root.certPem()}}});
  EXPECT_TRUE(ca.ok());
  List<CertItem> crls{std::vector<CertItem>{}};
  for (const std::string& file : crlFiles) {
    Result<std::string> pem = crlFileAsPem(test::readFile(file));
    EXPECT_TRUE(pem.ok()) << file;
    crls->push_back(CertItem{file, pem.value()});
  }
  EXPECT_FALSE(addRevocationLists(ca.value().store.get(), crls).has_value());
  return ca.value().store;
}

// The CRLs the store holds, in its order.
std::vector<X509_CRL*> crlsIn(X509_STORE* store) {
  std::vector<X509_CRL*> crls;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509_CRL* crl = X509_OBJECT_get0_X509_CRL(sk_X509_OBJECT_value(objects, i))) crls.push_back(crl);
  return crls;
}

// The verification error of `leaf`, sent with `sent` (the peer's further certificates), against the store.
int verifyError(X509_STORE* store, const CertFiles& leaf, const std::vector<CertFiles>& sent) {
  X509Ref cert = certOf(leaf);
  std::vector<X509Ref> held;
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (const CertFiles& files : sent) {
    held.push_back(certOf(files));
    sk_X509_push(untrusted, held.back().get());
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.get(), untrusted);
  X509_verify_cert(ctx);
  const int error = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  return error;
}

struct ChainCase {
  std::string name;
  std::vector<std::string> (*crlFiles)();
  const CertFiles Pki::*leaf;
  bool viaIntermediate;
  int error;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class PreparedChainChecks : public ::testing::TestWithParam<ChainCase> {};

TEST_P(PreparedChainChecks, JudgeAsOpensslDoes) {
  const ChainCase& c = GetParam();
  X509StoreRef store = preparedStore(c.crlFiles());
  std::vector<CertFiles> sent;
  if (c.viaIntermediate) sent.push_back(pki().inter);
  EXPECT_EQ(verifyError(store.get(), pki().*c.leaf, sent), c.error);
}

std::vector<std::string> rootList() { return {pki().rootCrl}; }
std::vector<std::string> bothLists() { return {pki().rootCrl, pki().interCrl}; }
std::vector<std::string> forgedList() { return {pki().forgedCrl}; }
std::vector<std::string> staleList() { return {pki().staleCrl}; }

INSTANTIATE_TEST_SUITE_P(
    CrlCheck, PreparedChainChecks,
    ::testing::Values(
        ChainCase{"unrevoked leaf passes", rootList, &Pki::bob, false, X509_V_OK},
        ChainCase{"revoked leaf", rootList, &Pki::alice, false, X509_V_ERR_CERT_REVOKED},
        ChainCase{"forged list fails closed", forgedList, &Pki::bob, false, X509_V_ERR_CRL_SIGNATURE_FAILURE},
        ChainCase{"stale list fails closed", staleList, &Pki::bob, false, X509_V_ERR_CRL_HAS_EXPIRED},
        ChainCase{"list of an intermediate the peer sends", bothLists, &Pki::carol, true, X509_V_ERR_CERT_REVOKED},
        ChainCase{"intermediate without a list", rootList, &Pki::carol, true, X509_V_ERR_UNABLE_TO_GET_CRL}),
    test::ByCaseName());

// Only the root's own list is vouched for: the forged one fails its signature and the intermediate is no CA
// of the store, so both stay OpenSSL's to check on each handshake.
TEST(CrlCheck, VouchesOnlyForListsAConfiguredCaSigned) {
  X509StoreRef store = preparedStore({pki().rootCrl, pki().interCrl, pki().forgedCrl});
  const std::vector<X509_CRL*> crls = crlsIn(store.get());
  ASSERT_EQ(crls.size(), 3u);
  const X509Ref root = certOf(pki().root), forger = certOf(pki().forger), inter = certOf(pki().inter);
  int vouched = 0;
  for (X509_CRL* crl : crls) {
    vouched += crlVerifiedAtBuild(store.get(), crl, root.get()) ? 1 : 0;
    EXPECT_FALSE(crlVerifiedAtBuild(store.get(), crl, forger.get()));
    EXPECT_FALSE(crlVerifiedAtBuild(store.get(), crl, inter.get()));
  }
  EXPECT_EQ(vouched, 1);
}

// The workers only read the lists: their revoked entries are in serial order before any lookup.
TEST(CrlCheck, RevokedEntriesAreSortedBeforeAnyLookup) {
  X509StoreRef store = preparedStore({pki().rootCrl, pki().interCrl});
  for (X509_CRL* crl : crlsIn(store.get())) EXPECT_TRUE(sk_X509_REVOKED_is_sorted(X509_CRL_get_REVOKED(crl)));
}

}  // namespace
}  // namespace ferrygate
