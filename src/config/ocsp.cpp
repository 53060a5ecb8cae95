// SPDX-License-Identifier: BSD-2-Clause
#include "config/ocsp.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "config/ossl.h"
#include "config/pem.h"

namespace ferrygate {

namespace {

// Converts OCSP responses to and from base64 and works out what one says about a certificate.
// examineOcspResponse parses the DER, reads the certificates from the PEM text and passes both to
// answerOf. That tries the later certificates as issuer of the first, matches the CertID and
// checks the signature before it reads status and times. Whether the answer may be stapled is a
// separate question, put to unstapledBecause with a given time.
template <typename T, void (*Free)(T*)>
struct Freeing {
  void operator()(T* object) const { Free(object); }
};
using ResponsePtr = std::unique_ptr<OCSP_RESPONSE, Freeing<OCSP_RESPONSE, OCSP_RESPONSE_free>>;
using BasicResponsePtr = std::unique_ptr<OCSP_BASICRESP, Freeing<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using CertIdPtr = std::unique_ptr<OCSP_CERTID, Freeing<OCSP_CERTID, OCSP_CERTID_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Freeing<X509_STORE, X509_STORE_free>>;

// The certificate the response speaks of, with the hash its CertIDs use, from `issuer`; null when the
// response's first single response gives no hash this library knows.
CertIdPtr certIdOf(OCSP_BASICRESP* basic, X509* leaf, X509* issuer) {
  OCSP_SINGLERESP* first = OCSP_resp_get0(basic, 0);
  if (first == nullptr) return nullptr;
  ASN1_OBJECT* hash = nullptr;
  // The cast only satisfies the signature; `hash` points into the response and must not be freed.
  if (OCSP_id_get0_info(nullptr, &hash, nullptr, nullptr, const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(first))) !=
      1)
    return nullptr;
  const EVP_MD* digest = EVP_get_digestbyobj(hash);
  if (digest == nullptr) return nullptr;
  // OCSP_resp_find compares the hash algorithm too, so an id built with SHA-1 would not match a
  // response that uses SHA-256.
  return CertIdPtr(OCSP_cert_to_id(digest, leaf, issuer));
}

// The signature is checked against the issuer alone: a responder's certificate must chain to it.
MaybeError checkSigner(OCSP_BASICRESP* basic, X509* issuer) {
  StorePtr store(X509_STORE_new());
  X509StackPtr untrusted(sk_X509_new_null());
  // The store takes its own reference to the issuer, but the stack push does not, hence the extra
  // one below once the push has succeeded.
  if (!store || !untrusted || X509_STORE_add_cert(store.get(), issuer) != 1 ||
      sk_X509_push(untrusted.get(), issuer) <= 0)
    return opensslError("check the response's signature");
  X509_up_ref(issuer);  // the list's own reference
  // Lets an intermediate issuer end the chain; without it only a self-signed certificate would be
  // accepted as the anchor.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (OCSP_basic_verify(basic, untrusted.get(), store.get(), 0) == 1) return std::nullopt;
  // OpenSSL's own reason ("EVP lib") says less than this.
  return Error{"the response is not signed by the certificate's issuer"};
}

Result<OcspAnswer> answerOf(OCSP_BASICRESP* basic, const std::vector<X509Ref>& chain) {
  // `chain` must not be empty; examineOcspResponse checks that first.
  X509* leaf = chain.front().get();
  bool issuerFound = false;
  for (size_t i = 1; i < chain.size(); ++i) {
    X509* issuer = chain[i].get();
    // This compares names and key identifiers, not signatures, so several certificates may pass;
    // the CertID, which hashes the issuer's key, tells them apart.
    if (X509_check_issued(issuer, leaf) != X509_V_OK) continue;
    issuerFound = true;
    CertIdPtr id = certIdOf(basic, leaf, issuer);
    const int found = id ? OCSP_resp_find(basic, id.get(), -1) : -1;
    if (found < 0) continue;
    // Once the CertID matches, a bad signature ends the search instead of trying further
    // certificates.
    if (MaybeError badSignature = checkSigner(basic, issuer)) return *badSignature;
    ASN1_GENERALIZEDTIME *thisUpdate = nullptr, *nextUpdate = nullptr;
    const int status =
        OCSP_single_get0_status(OCSP_resp_get0(basic, found), nullptr, nullptr, &thisUpdate, &nextUpdate);
    OcspAnswer answer;
    answer.status = status == V_OCSP_CERTSTATUS_GOOD      ? OcspStatus::good
                    : status == V_OCSP_CERTSTATUS_REVOKED ? OcspStatus::revoked
                                                          : OcspStatus::unknown;
    // Both times still belong to `basic` and are copied out as numbers; a missing nextUpdate
    // becomes 0.
    answer.thisUpdate = unixSeconds(thisUpdate);
    answer.nextUpdate = unixSeconds(nextUpdate);
    return answer;
  }
  if (!issuerFound) return Error{"the certificate's issuer is not in its certificate file"};
  return Error{"the response does not answer for the certificate"};
}

}  // namespace

std::string ocspDataOf(std::string_view der) {
  // Four characters for every three bytes begun, plus the terminating NUL EVP_EncodeBlock writes:
  // 5 bytes need 4 * 2 + 1 = 9, and the resize below leaves 8.
  std::string data(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                                      reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  data.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return data;
}

Result<std::string> ocspDerOf(std::string_view data) {
  if (data.size() % 4 != 0) return Error{"the OCSP response data is not base64"};
  std::string der(data.size() / 4 * 3, '\0');
  const int decoded =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()), reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
  if (decoded < 0) return Error{"the OCSP response data is not base64"};
  // The block decoder counts the padding as bytes.
  size_t size = static_cast<size_t>(decoded);
  // Eight characters ending in one "=" decode to 6 bytes, of which this keeps 5.
  for (size_t i = data.size(); i > 0 && data[i - 1] == '=' && size > 0; --i) --size;
  der.resize(size);
  return der;
}

Result<OcspAnswer> examineOcspResponse(std::string_view der, std::string_view certPem) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  ResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(der.size())));
  // d2i moves `cursor` past what it parsed, so bytes after the response make it fail here.
  const bool whole = response && cursor == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  ERR_clear_error();
  if (!whole) return Error{"no OCSP response in DER form"};
  const int status = OCSP_response_status(response.get());
  // A refusal carries no basic response, so the status is checked first to report the responder's
  // reason.
  if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL)
    return Error{std::string("the responder refused to answer (") + OCSP_response_status_str(status) + ")"};
  BasicResponsePtr basic(OCSP_response_get1_basic(response.get()));
  if (!basic) return Error{"no basic OCSP response"};
  const std::vector<X509Ref> chain = caCertificates(certPem);
  if (chain.empty()) return Error{"no certificate to answer for"};
  Result<OcspAnswer> answer = answerOf(basic.get(), chain);
  // Failed attempts may have queued errors that a later OpenSSL call's report would pick up; the
  // answer already holds its own text.
  ERR_clear_error();
  return answer;
}

MaybeError unstapledBecause(const OcspAnswer& answer, std::time_t now) {
  if (answer.status == OcspStatus::unknown) return Error{"the responder does not know the certificate"};
  // With thisUpdate 1000 and nextUpdate 2000, times 1000 to 1999 pass and 2000 is refused; a
  // nextUpdate of 0 sets no end.
  if (answer.nextUpdate != 0 && answer.nextUpdate <= now) return Error{"the response is past its next update"};
  if (answer.thisUpdate > now) return Error{"the response is not valid yet"};
  return std::nullopt;
}

}  // namespace ferrygate
