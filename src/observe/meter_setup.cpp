// SPDX-License-Identifier: BSD-2-Clause
#include "observe/meter_setup.h"

#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "config/crl.h"
#include "config/ocsp.h"
#include "config/pem.h"
#include "tls/certificate_subject.h"

namespace ferrygate {

namespace {

int64_t notAfterSeconds(X509* cert) { return unixSeconds(X509_get0_notAfter(cert)); }

// Adds at most the first `most` certificates, in the order of the text; a smaller list just ends
// sooner.
void addCertificates(std::vector<CertificateExpiry>& out, const std::string& side, const std::string& file,
                     const std::vector<X509Ref>& certs, size_t most) {
  for (size_t i = 0; i < certs.size() && i < most; ++i) {
    out.push_back({side, file, subjectText(certs[i].get()), notAfterSeconds(certs[i].get()), ExpiryKind::certificate});
  }
}

// A response that answers for its entry's certificate and has a next update; the staple or not, by its date.
void addOcspResponse(std::vector<CertificateExpiry>& out, const std::string& side, const CertKeyPair& entry) {
  if (entry.OcspData.empty()) return;
  const Result<std::string> der = ocspDerOf(entry.OcspData);
  // A text that cannot be decoded passes its error on into `answer`, so the one test of `answer`
  // below covers both steps.
  const Result<OcspAnswer> answer = der ? examineOcspResponse(der.value(), entry.CertPem) : der.error();
  const std::vector<X509Ref> certs = caCertificates(entry.CertPem);
  // The failed answer is tested first because value() may only be read on success. A nextUpdate of
  // 0 stands for none, and without a certificate there is no subject to show.
  if (!answer || answer.value().nextUpdate == 0 || certs.empty()) return;
  out.push_back(
      {side, entry.Ocsp, subjectText(certs.front().get()), answer.value().nextUpdate, ExpiryKind::ocspResponse});
}

// A template because the listen and connect records are different types that share the members
// Certs, CADatas and CrlDatas, each of which may be absent.
template <typename Side>
void addSide(std::vector<CertificateExpiry>& out, const std::string& side, const Side& records) {
  if (records.Certs) {
    for (const CertKeyPair& entry : *records.Certs) {
      // The limit of 1 keeps the leaf, which comes first in the text, and leaves out the chain
      // certificates after it.
      addCertificates(out, side, entry.CertFile, caCertificates(entry.CertPem), 1);
      addOcspResponse(out, side, entry);
    }
  }
  if (records.CADatas) {
    for (const CertItem& item : *records.CADatas) {
      const std::vector<X509Ref> certs = caCertificates(item.CertPem);
      // Here every certificate counts, as one CA text may hold several.
      addCertificates(out, side, item.CertFile, certs, certs.size());
    }
  }
  if (records.CrlDatas) {
    for (const CertItem& item : *records.CrlDatas) {
      // One text may hold several CRLs, and each gets an entry of its own under the same file. The
      // list is a temporary that the loop keeps alive, so the borrowed issuer and date stay valid
      // while they are read.
      for (const X509CrlRef& crl : crlsOf(item.CertPem))
        out.push_back({side, item.CertFile, nameText(X509_CRL_get_issuer(crl.get())),
                       unixSeconds(X509_CRL_get0_nextUpdate(crl.get())), ExpiryKind::revocationList});
    }
  }
}

}  // namespace

// Listen entries come first, then those of each connect record in the order forEachConnect visits
// them. A connect record without ConnectTLS adds nothing, even if it holds certificates.
std::vector<CertificateExpiry> loadedCertificates(const Tunnel& record) {
  std::vector<CertificateExpiry> out;
  addSide(out, "listen", record.Listen);
  forEachConnect(record, [&out](const TCPConnect& connect) {
    if (connect.ConnectTLS) addSide(out, "connect", connect);
  });
  return out;
}

std::shared_ptr<TunnelMeters> startTunnelMeters(const Tunnel& record, size_t workers) {
  // Stays null for a tunnel without routes, which is how the meters tell that there are no route
  // counters.
  std::shared_ptr<RouteMeters> routes;
  if (record.Routes) {
    std::vector<std::string> labels;
    // Labels follow the order of the routes, with the default one last: two routes and an own
    // connect give indexes 0, 1 and 2, the default at 2. adoptRoutes compares these labels to
    // decide whether counts go on, so changing their text or order starts new route counters.
    for (size_t index = 0; index < record.Routes->size(); ++index) labels.push_back(routeLabel(record, index));
    if (hasOwnConnect(record)) labels.emplace_back(kDefaultRouteLabel);
    routes = std::make_shared<RouteMeters>(std::move(labels), workers);
  }
  // Only creates the meters; registering them is left to MeterRegistry::keep, so a tunnel that is
  // never put to use does not show in scrapes.
  auto meters = std::make_shared<TunnelMeters>(record.Name(), workers, loadedCertificates(record), std::move(routes));
  meters->setJudgesClients(judgesClients(record.Listen));
  return meters;
}

}  // namespace ferrygate
