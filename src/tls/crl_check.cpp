// SPDX-License-Identifier: BSD-2-Clause
#include "tls/crl_check.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "config/ossl.h"

namespace ferrygate {

namespace {

// A list whose signature `issuer` verified when the store was prepared.
struct VerifiedCrl {
  const X509_CRL* crl;
  X509Ref issuer;
};

// What a prepared store keeps for its chain checks; written before the workers share the store, only read after.
struct CrlChecks {
  std::vector<VerifiedCrl> verified;

  bool vouchFor(const X509_CRL* crl, const X509* issuer) const {
    if (issuer == nullptr) return false;
    for (const VerifiedCrl& entry : verified)
      if (entry.crl == crl && X509_cmp(entry.issuer.get(), issuer) == 0) return true;
    return false;
  }
};

void freeChecks(void*, void* checks, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CrlChecks*>(checks); }

int checksIndex() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, freeChecks);
  return index;
}

const CrlChecks* checksOf(X509_STORE* store) {
  return static_cast<const CrlChecks*>(X509_STORE_get_ex_data(store, checksIndex()));
}

// OpenSSL's own check of a CRL, as a store without one of its own hands it to a chain check.
X509_STORE_CTX_check_crl_fn opensslCheckCrl() {
  static const X509_STORE_CTX_check_crl_fn check = [] {
    X509StoreRef plain(X509_STORE_new());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_check_crl_fn found = nullptr;
    if (plain && ctx && X509_STORE_CTX_init(ctx, plain.get(), nullptr, nullptr) == 1)
      found = X509_STORE_CTX_get_check_crl(ctx);
    X509_STORE_CTX_free(ctx);
    return found;
  }();
  return check;
}

// Lists that a chain check may judge by one issuer and its times alone: no distribution point of their own
// (which would narrow their scope or name another issuer) and no delta of another list.
bool plainList(const X509_CRL* crl) {
  return X509_CRL_get_ext_by_NID(crl, NID_issuing_distribution_point, -1) < 0 &&
         X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) < 0;
}

// Whether `ca` issued `crl`: its name, its key identifier where the list names one, a key usage that allows
// signing CRLs, and the signature itself.
bool signedBy(X509_CRL* crl, X509* ca) {
  if (X509_NAME_cmp(X509_get_subject_name(ca), X509_CRL_get_issuer(crl)) != 0) return false;
  if ((X509_get_key_usage(ca) & KU_CRL_SIGN) == 0) return false;
  int critical = 0;
  auto* akid =
      static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, &critical, nullptr));
  if (akid == nullptr && critical != -1) return false;  // present twice or unreadable: left to OpenSSL
  const bool keyNamed = X509_check_akid(ca, akid) == X509_V_OK;
  AUTHORITY_KEYID_free(akid);
  EVP_PKEY* key = X509_get0_pubkey(ca);
  return keyNamed && key != nullptr && X509_CRL_verify(crl, key) == 1;
}

// Whether the list is within its times now, as OpenSSL judges them; a check at a set time (or none) is left
// to OpenSSL, and so are Suite B's limits on the list's signature.
bool withinItsTimes(X509_STORE_CTX* ctx, const X509_CRL* crl) {
  constexpr unsigned long kOwnRules = X509_V_FLAG_USE_CHECK_TIME | X509_V_FLAG_NO_CHECK_TIME |
                                      X509_V_FLAG_SUITEB_128_LOS_ONLY | X509_V_FLAG_SUITEB_192_LOS |
                                      X509_V_FLAG_SUITEB_128_LOS;
  if ((X509_VERIFY_PARAM_get_flags(X509_STORE_CTX_get0_param(ctx)) & kOwnRules) != 0) return false;
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  return X509_cmp_time(X509_CRL_get0_lastUpdate(crl), nullptr) < 0 &&
         (next == nullptr || X509_cmp_time(next, nullptr) > 0);
}

// The store's check of the CRL OpenSSL found for a certificate of the chain, with the issuer it found for it.
int checkCrl(X509_STORE_CTX* ctx, X509_CRL* crl) {
  const CrlChecks* checks = checksOf(X509_STORE_CTX_get0_store(ctx));
  if (checks != nullptr && checks->vouchFor(crl, X509_STORE_CTX_get0_current_issuer(ctx)) && withinItsTimes(ctx, crl))
    return 1;
  return opensslCheckCrl()(ctx, crl);
}

// Looks one serial up, so that OpenSSL sorts the revoked entries now; the encoding, and so the signature,
// stays as read.
void sortRevoked(X509_CRL* crl) {
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  X509_REVOKED* entry = nullptr;
  if (serial != nullptr) X509_CRL_get0_by_serial(crl, &entry, serial);
  ASN1_INTEGER_free(serial);
}

}  // namespace

void prepareCrlChecks(X509_STORE* store, const std::vector<X509CrlRef>& crls) {
  if (opensslCheckCrl() == nullptr) return;  // no check to fall back on: OpenSSL keeps its own
  auto checks = std::make_unique<CrlChecks>();
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (const X509CrlRef& crl : crls) {
    sortRevoked(crl.get());
    if (!plainList(crl.get())) continue;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (ca == nullptr || !signedBy(crl.get(), ca)) continue;
      X509_check_purpose(ca, -1, 0);  // its cached hash, which X509_cmp reads, written now and not on a worker
      X509_up_ref(ca);
      checks->verified.push_back({crl.get(), X509Ref(ca)});
    }
  }
  ERR_clear_error();
  delete static_cast<CrlChecks*>(X509_STORE_get_ex_data(store, checksIndex()));
  if (X509_STORE_set_ex_data(store, checksIndex(), checks.get()) != 1) return;
  checks.release();
  X509_STORE_set_check_crl(store, checkCrl);
}

bool crlVerifiedAtBuild(X509_STORE* store, const X509_CRL* crl, const X509* issuer) {
  const CrlChecks* checks = checksOf(store);
  return checks != nullptr && checks->vouchFor(crl, issuer);
}

}  // namespace ferrygate
