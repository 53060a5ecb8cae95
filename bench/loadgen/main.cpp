// SPDX-License-Identifier: BSD-2-Clause
// bench/loadgen/main.cpp — fgload, the benchmark's own load generator and backends.
//   fgload serve --port P [--echo] [--cert F --key F] [--threads N]
//   fgload bulk --to H:P [--tls 1.3] [--streams N] [--seconds S] [--warmup S]
//   fgload handshakes --to H:P --tls 1.2|1.3 [--procs N] [--threads N] [--seconds S] [--warmup S] [--resume]
//     [--proxy-header v1|v2] [--cert F --key F] [--sources N] [--status]
//   fgload pingpong --to H:P [--tls 1.3] [--count N] [--size B] [--proxy-header v1|v2]
//   fgload idle --to H:P [--tls 1.3 | --silent] [--count N] [--threads N] [--seconds S]
#include <csignal>
#include <string>

#include "clients.h"
#include "server.h"

int main(int argc, char** argv) {
  using namespace fgload;
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) fail("usage: fgload serve|bulk|handshakes|pingpong|idle --name value ...");
  const std::string mode = argv[1];
  const Args args(argc, argv, 2);
  if (mode == "serve") {
    ServerOptions options;
    options.at = parseEndpoint("127.0.0.1:" + args.text("port", "0"));
    options.echo = args.has("echo");
    options.certFile = args.text("cert");
    options.keyFile = args.text("key");
    options.threads = static_cast<size_t>(args.number("threads", 1));
    runServer(options);
    return 0;
  }
  ClientOptions options;
  options.to = parseEndpoint(args.text("to", "127.0.0.1:0"));
  options.tls = args.text("tls");
  options.streams = static_cast<size_t>(args.number("streams", 1));
  options.procs = static_cast<size_t>(args.number("procs", 1));
  options.threads = static_cast<size_t>(args.number("threads", 1));
  options.count = static_cast<size_t>(args.number("count", 10000));
  options.size = static_cast<size_t>(args.number("size", 64));
  options.warmup = args.real("warmup", 0.5);
  options.seconds = args.real("seconds", 3);
  options.silent = args.has("silent");
  options.proxyHeader = args.text("proxy-header");
  options.resume = args.has("resume");
  options.certFile = args.text("cert");
  options.keyFile = args.text("key");
  options.sources = static_cast<size_t>(args.number("sources", 0));
  options.status = args.has("status");
  if (mode == "bulk") runBulk(options);
  else if (mode == "handshakes") runHandshakes(options);
  else if (mode == "pingpong") runPingPong(options);
  else if (mode == "idle") runIdle(options);
  else fail("unknown mode " + mode);
  return 0;
}
