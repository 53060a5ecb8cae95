// SPDX-License-Identifier: BSD-2-Clause
// bench/route_bench.cpp — the CPU time of choosing a route per client, with one route and with 1,000
// (half exact names, half wildcards), and of reading a pass-through client's hello.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "routes/client_hello.h"
#include "routes/route_table.h"

namespace ferrygate {
namespace {

// Routes come in pairs that share a number: i = 642 gives host321.example.org and i = 643 gives
// *.zone321.example.org. A count of 1 therefore holds just the exact name host0.example.org.
std::vector<Route> routes(int count) {
  std::vector<Route> made;
  for (int i = 0; i < count; ++i) {
    Route route;
    const std::string n = std::to_string(i / 2);
    route.Sni = std::vector<std::string>{i % 2 == 0 ? "host" + n + ".example.org" : "*.zone" + n + ".example.org"};
    made.push_back(std::move(route));
  }
  return made;
}

void chooseRoute(benchmark::State& state, int count, std::string name) {
  // Built before the timed loop, so the figure covers the match alone.
  const RouteTable table(routes(count));
  const std::string_view protocols[] = {"h2", "http/1.1"};
  for (auto _ : state) benchmark::DoNotOptimize(table.match(name, protocols));
}
BENCHMARK_CAPTURE(chooseRoute, one_route_exact, 1, "host0.example.org");
// With 1,000 routes the numbers run from 0 to 499, so 321 must stay below 500 for this case and
// the wildcard one to hit.
BENCHMARK_CAPTURE(chooseRoute, thousand_routes_exact, 1000, "host321.example.org");
BENCHMARK_CAPTURE(chooseRoute, thousand_routes_wildcard, 1000, "www.zone321.example.org");
BENCHMARK_CAPTURE(chooseRoute, thousand_routes_miss, 1000, "www.elsewhere.example.org");

// A hello as OpenSSL 3.0's s_client sends it, in size: 11 extensions around a 20-byte name.
std::string typicalHello() {
  // Big-endian, as TLS writes its lengths: be(325, 2) gives the bytes 0x01 0x45.
  const auto be = [](size_t value, size_t width) {
    std::string out(width, '\0');
    for (size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  const auto ext = [&](int type, const std::string& data) { return be(type, 2) + be(data.size(), 2) + data; };
  const std::string name = "api.bench.example.org";
  // The name's list length adds 3 for the type byte and the name's own two-byte length.
  std::string extensions = ext(0, be(name.size() + 3, 2) + '\0' + be(name.size(), 2) + name);
  extensions += ext(16, be(12, 2) + "\x02h2\x08http/1.1");
  // Filler data: these extensions count for their sizes, not their contents.
  for (int type : {11, 10, 35, 22, 23, 13, 43, 45, 51}) extensions += ext(type, std::string(type == 51 ? 38 : 8, '\1'));
  std::string body = "\x03\x03" + std::string(32, '\x2a') + '\x20' + std::string(32, '\x07');
  // The zero byte is built by count because a literal would end at it.
  body += be(62, 2) + std::string(62, '\x13') + "\x01" + std::string(1, '\0') + be(extensions.size(), 2) + extensions;
  const std::string message = "\x01" + be(body.size(), 3) + body;
  // The lengths nest, so each layer is built after its contents: a 321-byte body makes a 325-byte
  // message and a 330-byte record.
  return "\x16\x03\x01" + be(message.size(), 2) + message;
}

void readHello(benchmark::State& state) {
  const std::string hello = typicalHello();
  for (auto _ : state) benchmark::DoNotOptimize(parseClientHello(hello));
}
BENCHMARK(readHello);

}  // namespace
}  // namespace ferrygate

BENCHMARK_MAIN();
