// SPDX-License-Identifier: BSD-2-Clause
// bench/json_bench.cpp — time of the configuration decoder and writer against the number of tunnels: a
// generated daemon-form configuration written compact and indented, and decoded again, with a linear fit.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "config/json_reader.h"
#include "config/json_writer.h"
#include "config/model.h"

namespace ferrygate {
namespace {

// A TLS tunnel on both sides with loaded certificate contents, as the hand-off file carries them.
Tunnel makeTunnel(int64_t i) {
  // The certificate text is filler of 28 + 1200 + 27 = 1255 bytes, and each tunnel holds three
  // copies of it (two in Certs, one in CADatas). About 3.8 kB per tunnel is therefore string
  // content, which dominates the encoded size. Ports run from 10000 up, so 10000 tunnels end at
  // 19999, still a valid port.
  const std::string n = std::to_string(i);
  const std::string pem = "-----BEGIN CERTIFICATE-----\n" + std::string(1200, 'M') + "\n-----END CERTIFICATE-----\n";
  Tunnel t;
  t.Listen.Addr = "0.0.0.0";
  t.Listen.Port = 10000 + i;
  t.Listen.Certs = {{"/etc/ferrygate/server-" + n + ".pem", "/etc/ferrygate/server-" + n + ".key", pem, pem, ""}};
  t.Listen.ClientAuth = "require-and-verify";
  t.Listen.CACerts = {{"/etc/ferrygate/ca.pem"}};
  t.Listen.CADatas = {{{"/etc/ferrygate/ca.pem", pem}}};
  t.Connect.Addr = "backend-" + n + ".internal";
  t.Connect.Port = 443;
  t.Connect.Timeout = 10;
  t.Connect.ConnectTLS = true;
  t.Connect.ServerName = "backend <" + n + "> & co";
  t.Connect.Custom = "min-version=1.2;alpn=h2,http/1.1";
  return t;
}

// Builds the configuration for a size on its first request and hands out the same object
// afterwards, so building stays out of the timed loops. The reference outlives later calls because
// std::map does not move its elements when other sizes are added.
const Config& sample(int64_t tunnels) {
  static std::map<int64_t, Config> configs;
  auto [at, fresh] = configs.try_emplace(tunnels);
  if (fresh) {
    at->second.User = "ferrygate";
    at->second.Tunnels.emplace();
    for (int64_t i = 0; i < tunnels; ++i) at->second.Tunnels->push_back(makeTunnel(i));
  }
  return at->second;
}

// Expects the size of one encoded text. The tunnel count becomes the N of the linear fit, and the
// throughput is that size times the iterations.
void finish(benchmark::State& state, size_t bytes) {
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_Encode(benchmark::State& state, JsonLayout layout) {
  const Config& config = sample(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = encodeConfig(config, layout);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  finish(state, bytes);
}

void BM_Decode(benchmark::State& state) {
  // Encoded before the loop, so only decoding is timed. The layout equals that of the handoff
  // benchmark below.
  const std::string text = encodeConfig(sample(state.range(0)), JsonLayout{false, " "});
  for (auto _ : state) {
    // A new object each time keeps one decoding from building on the last; its destruction is
    // timed too.
    Config config;
    if (decodeConfig(text, config)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(config);
  }
  finish(state, text.size());
}

// The multiplier of 10 gives runs at 100, 1000 and 10000 tunnels.
BENCHMARK_CAPTURE(BM_Encode, compact, JsonLayout{})
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_Encode, handoff, JsonLayout{false, " "})
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_Decode)->RangeMultiplier(10)->Range(100, 10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
}  // namespace ferrygate

BENCHMARK_MAIN();
