// SPDX-License-Identifier: BSD-2-Clause
// bench/proxy_header_bench.cpp — the CPU time of the PROXY header per connection: parsing a balancer's v1 and
// v2 headers, and writing the v1 line and the v2 header with a TLS listener's TLVs.
#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace
}  // namespace ferrygate

BENCHMARK_MAIN();
