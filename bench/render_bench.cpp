// SPDX-License-Identifier: BSD-2-Clause
// bench/render_bench.cpp — time of the configuration display's renderers against the number of tunnels:
// the indented text of a generated configuration through ColorJSON and PlainJSON, with a linear fit.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "config/json_writer.h"
#include "config/model.h"
#include "display/render.h"

namespace ferrygate {
namespace {

// A tunnel with every kind of line: nested objects, arrays of objects and of strings, empty lists, numbers,
// flags, escaped characters, a string long enough to wrap and, every tenth tunnel, one with line feeds.
file_form::Tunnel makeTunnel(int64_t i) {
  file_form::Tunnel t;
  const std::string n = std::to_string(i);
  t.Listen.Addr = "0.0.0.0";
  t.Listen.Port = 10000 + i;
  t.Listen.Certs = {{"certs/server-" + n + ".pem", "keys/server-" + n + ".key", std::string(12, '*')}};
  t.Listen.ClientAuth = "require-and-verify";
  t.Listen.CACerts = {{"ca/root.pem", "ca/intermediate-" + n + ".pem"}};
  t.Listen.Custom = i % 10 == 0 ? "min-version=1.2\nmax-version=1.3\nalpn=h2,http/1.1"
                                : "ciphers=" + std::string(180, 'C') + ";curves=X25519:P-256";
  t.Connect.Addr = "backend-" + n + ".internal";
  t.Connect.Port = 443;
  t.Connect.Timeout = 10;
  t.Connect.ConnectTLS = true;
  t.Connect.ServerName = "backend <" + n + "> & co";
  t.Connect.Certs.emplace();
  t.Connect.CACerts.emplace();
  return t;
}

// The indented text for `tunnels` tunnels, built once per size.
const std::string& displayText(int64_t tunnels) {
  static std::map<int64_t, std::string> texts;
  auto [at, fresh] = texts.try_emplace(tunnels);
  if (fresh) {
    file_form::Config config;
    config.User = "ferrygate";
    config.Group = "ferrygate";
    config.Tunnels.emplace();
    for (int64_t i = 0; i < tunnels; ++i) config.Tunnels->push_back(makeTunnel(i));
    at->second = encodeConfig(config, JsonLayout{.compact = false, .indent = "    "});
  }
  return at->second;
}

template <typename Render>
void run(benchmark::State& state, Render render) {
  const std::string& text = displayText(state.range(0));
  size_t outBytes = 0;
  for (auto _ : state) {
    std::string out = render(text);
    outBytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["in_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["out_MB"] = static_cast<double>(outBytes) / 1e6;
}

void BM_ColorJSON(benchmark::State& state) {
  run(state, [](const std::string& text) { return ColorJSON(text, "", 120); });
}
void BM_PlainJSON(benchmark::State& state) {
  run(state, [](const std::string& text) { return PlainJSON(text, 120); });
}

BENCHMARK(BM_ColorJSON)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_PlainJSON)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace ferrygate

BENCHMARK_MAIN();
