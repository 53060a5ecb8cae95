// SPDX-License-Identifier: BSD-2-Clause
// bench/proxy_header_bench.cpp — the CPU time of the PROXY header per connection: parsing a balancer's v1 and
// v2 headers, and writing the v1 line and the v2 header with a TLS listener's TLVs; and what "proxy-tlvs"
// adds: gathering a client certificate's facts and writing them.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "proxy/certificate_fields.h"
#include "proxy/proxy_header.h"

namespace ferrygate {
namespace {

const ProxyAddress kClient{true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 56324};
const ProxyAddress kListener{true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 443};

ProxyTlsFacts tlsFacts() {
  ProxyTlsFacts facts;
  facts.alpn = "h2";
  facts.authority = "www.example.com";
  facts.version = "TLSv1.3";
  facts.cipher = "TLS_AES_128_GCM_SHA256";
  facts.certPresented = facts.certVerified = true;
  facts.commonName = "client one";
  return facts;
}

void parseHeader(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) benchmark::DoNotOptimize(parseProxyHeader(bytes));
}
BENCHMARK_CAPTURE(parseHeader, v1_tcp6, writeProxyV1(kClient, kListener));
BENCHMARK_CAPTURE(parseHeader, v2_tcp6_tls_tlvs, writeProxyV2(kClient, kListener, proxyTlsTlvs(tlsFacts())));

void writeV1(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(writeProxyV1(kClient, kListener));
}
BENCHMARK(writeV1);

void writeV2WithTlsTlvs(benchmark::State& state) {
  const ProxyTlsFacts facts = tlsFacts();
  for (auto _ : state) benchmark::DoNotOptimize(writeProxyV2(kClient, kListener, proxyTlsTlvs(facts)));
}
BENCHMARK(writeV2WithTlsTlvs);

using X509Owned = std::unique_ptr<X509, decltype(&X509_free)>;

// A self-signed P-256 client certificate with a URI and two DNS names, as a workload's would be.
X509Owned clientCertificate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509Owned cert(X509_new(), X509_free);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("web one"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                              "URI:spiffe://example.org/web,DNS:web.example.org,DNS:web2.example.org");
  X509_add_ext(cert.get(), names, -1);
  X509_EXTENSION_free(names);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

// Every field of "proxy-tlvs" gathered from the certificate and written with the TLS listener's TLVs.
void writeV2WithCertificateFields(benchmark::State& state) {
  Tunnel record;
  record.Listen.Allow = std::vector<std::string>{"cn:nobody", "uri:spiffe://example.org/web"};
  record.Connect.ProxyTlvs = std::vector<std::string>{"uri-san", "dns-san", "sha256", "cert", "allow-rule"};
  const CertificateFields chosen = CertificateFields::forTunnel(record).value();
  const X509Owned cert = clientCertificate();
  for (auto _ : state) {
    ProxyTlsFacts facts = tlsFacts();
    chosen.addTo(facts, cert.get());
    benchmark::DoNotOptimize(writeProxyV2(kClient, kListener, proxyTlsTlvs(facts)));
  }
}
BENCHMARK(writeV2WithCertificateFields);

}  // namespace
}  // namespace ferrygate

BENCHMARK_MAIN();
