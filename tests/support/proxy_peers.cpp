// SPDX-License-Identifier: BSD-2-Clause
#include "support/proxy_peers.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "support/net.h"
#include "support/wait.h"

namespace ferrygate::test {

namespace {

// Runs haproxy and nginx as real PROXY protocol peers for tests, and reads version 2 headers from
// a connection directly. Each start function writes a configuration into the test's TempDir and
// passes it to startListening, which launches the program and waits until its port accepts
// connections. The returned Child owns the process, so the peer lives as long as the test holds
// that pointer. The haproxy variants share one template, and HaproxyLines carries the parts in
// which they differ.
struct HaproxyLines {
  std::string global, front, bindOptions, serverOptions;
};

// A colon marks an IPv6 address, which needs brackets to set it apart from the port: "::1" and
// 8443 give "[::1]:8443".
std::string hostPort(const std::string& host, int port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

std::unique_ptr<Child> startListening(const std::string& program, std::vector<std::string> args,
                                      const std::string& host, int port) {
  auto child = std::make_unique<Child>(RunOptions{.args = std::move(args), .program = lookPath(program).value()});
  // A peer that doesn't listen is recorded as a non-fatal failure; the test goes on and still gets
  // the child.
  if (!waitForListener(host, port)) ADD_FAILURE() << program << " did not listen: " << child->err() << child->out();
  return child;
}

}  // namespace

bool havePeer(const std::string& name) { return static_cast<bool>(lookPath(name)); }

bool waitForListener(const std::string& host, int port) {
  // Each probe is a real connection, dropped at once, so the peer sees at least one client that
  // sends nothing.
  return waitUntil([&] { return Conn::dial(host, port).valid(); });
}

// haproxy in TCP mode from host:port to 127.0.0.1:serverPort; `global` and `front` are further lines of those
// sections, `bindOptions` and `serverOptions` further words of the bind and server lines.
std::unique_ptr<Child> startHaproxy(const TempDir& dir, const std::string& host, int port, int serverPort,
                                    const HaproxyLines& lines) {
  // The pieces are joined as they are: `global` and `front` must end each line with a newline,
  // while `bindOptions` and `serverOptions` must begin with a space, or they would run into the
  // port number.
  const std::string config =
      dir.write("haproxy.cfg", "global\n" + lines.global +
                                   "defaults\n"
                                   "  mode tcp\n"
                                   "  timeout connect 5s\n"
                                   "  timeout client 20s\n"
                                   "  timeout server 20s\n"
                                   "frontend front\n"
                                   "  bind " +
                                   hostPort(host, port) + lines.bindOptions + "\n" + lines.front +
                                   "  default_backend fleet\n"
                                   "backend fleet\n"
                                   "  server one 127.0.0.1:" +
                                   std::to_string(serverPort) + lines.serverOptions + "\n");
  // -db keeps haproxy in the foreground, so the process that Child signals and reaps is the one
  // serving.
  return startListening("haproxy", {"-db", "-f", config}, host, port);
}

std::unique_ptr<Child> startHaproxyFront(const TempDir& dir, const std::string& host, int port, int serverPort,
                                         const std::string& sendProxy) {
  return startHaproxy(dir, host, port, serverPort, {.serverOptions = " " + sendProxy});
}

std::unique_ptr<Child> startHaproxyBehind(const TempDir& dir, int port, int serverPort, const std::string& logFormat) {
  // Logging raw lines to standard output lets a test read through Child what haproxy took from the
  // PROXY header that accept-proxy makes it expect.
  return startHaproxy(dir, "127.0.0.1", port, serverPort,
                      {.global = "  log stdout format raw local0\n",
                       .front = "  log global\n  log-format \"" + logFormat + "\"\n",
                       .bindOptions = " accept-proxy"});
}

std::optional<ProxyHeader> readProxyV2Header(Conn& conn) {
  std::string header = conn.readExactly(kProxyV2FixedSize);
  if (header.size() != kProxyV2FixedSize) return std::nullopt;
  // Bytes 14 and 15 hold the length of the rest, high byte first: 0x00 0x0C asks for 12 more
  // bytes. The casts to uint8_t matter where char is signed, since a byte from 0x80 up would turn
  // negative. Reading exactly that many leaves the payload after the header in the connection.
  header +=
      conn.readExactly(static_cast<size_t>(static_cast<uint8_t>(header[14]) << 8 | static_cast<uint8_t>(header[15])));
  ProxyParseResult parsed = parseProxyHeader(header);
  // Refuses a header cut short by the end of the stream, and one whose parsed size differs from
  // the bytes read.
  if (parsed.status != ProxyParse::complete || parsed.header.size != header.size()) return std::nullopt;
  return std::move(parsed.header);
}

std::unique_ptr<Child> startNginxProxyEcho(const TempDir& dir, int port, const CertFiles* tls) {
  // A null `tls` gives a plain listener; otherwise "ssl" and the certificate lines are added. With
  // proxy_protocol set, nginx expects the PROXY header ahead of the TLS handshake.
  std::string listen = "listen 127.0.0.1:" + std::to_string(port) + (tls ? " ssl" : "") + " proxy_protocol;\n";
  if (tls) listen += "    ssl_certificate " + tls->cert + ";\n    ssl_certificate_key " + tls->key + ";\n";
  // With daemon and master process off, nginx stays a single foreground process that Child can
  // stop. It answers each connection with one line: source address and port, then destination
  // address and port, as the PROXY header gave them.
  const std::string config =
      dir.write("nginx.conf",
                "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                "pid " +
                    dir.file("nginx.pid") + ";\nerror_log " + dir.file("nginx-error.log") +
                    ";\n"
                    "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
                    "events { worker_connections 64; }\n"
                    "stream {\n  server {\n    " +
                    listen +
                    "    return \"$proxy_protocol_addr $proxy_protocol_port $proxy_protocol_server_addr "
                    "$proxy_protocol_server_port\\n\";\n  }\n}\n");
  return startListening("nginx", {"-p", dir.path(), "-e", dir.file("nginx-error.log"), "-c", config}, "127.0.0.1",
                        port);
}

}  // namespace ferrygate::test
