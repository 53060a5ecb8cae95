// SPDX-License-Identifier: BSD-2-Clause
#include "observe/meter_setup.h"

#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "config/pem.h"
#include "tls/certificate_subject.h"

namespace ferrygate {

namespace {

int64_t notAfterSeconds(X509* cert) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &parts) != 1) return 0;
  return static_cast<int64_t>(timegm(&parts));
}

void addCertificates(std::vector<CertificateExpiry>& out, const std::string& side, const std::string& file,
                     const std::vector<X509Ref>& certs, size_t most) {
  for (size_t i = 0; i < certs.size() && i < most; ++i) {
    out.push_back({side, file, subjectText(certs[i].get()), notAfterSeconds(certs[i].get())});
  }
}

template <typename Side>
void addSide(std::vector<CertificateExpiry>& out, const std::string& side, const Side& records) {
  if (records.Certs) {
    for (const CertKeyPair& entry : *records.Certs)
      addCertificates(out, side, entry.CertFile, caCertificates(entry.CertPem), 1);
  }
  if (records.CADatas) {
    for (const CertItem& item : *records.CADatas) {
      const std::vector<X509Ref> certs = caCertificates(item.CertPem);
      addCertificates(out, side, item.CertFile, certs, certs.size());
    }
  }
}

}  // namespace

std::vector<CertificateExpiry> loadedCertificates(const Tunnel& record) {
  std::vector<CertificateExpiry> out;
  addSide(out, "listen", record.Listen);
  if (record.Connect.ConnectTLS) addSide(out, "connect", record.Connect);
  return out;
}

std::shared_ptr<TunnelMeters> startTunnelMeters(const Tunnel& record, size_t workers) {
  return std::make_shared<TunnelMeters>(record.Name(), workers, loadedCertificates(record));
}

}  // namespace ferrygate
