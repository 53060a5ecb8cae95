// SPDX-License-Identifier: BSD-2-Clause
#include "support/tls_peers.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.h"

namespace ferrygate::test {

namespace {

// Starts `program` and waits for the line that says it listens (s_server writes it on standard output,
// gnutls-serv on standard error).
std::unique_ptr<Child> startPeer(const std::string& program, std::vector<std::string> args, const std::string& ready,
                                 bool readyOnStdout) {
  auto child = std::make_unique<Child>(RunOptions{.args = std::move(args), .program = peerProgram(program)});
  const bool started = readyOnStdout ? child->waitForStdout(ready) : child->waitForStderr(ready);
  if (!started) ADD_FAILURE() << program << " did not start: " << child->err() << child->out();
  return child;
}

}  // namespace

std::string peerProgram(const std::string& name) {
  Result<std::string> path = lookPath(name);
  if (!path) ADD_FAILURE() << name << " not found: " << path.error().text;
  return path ? path.value() : name;
}

// s_server's output goes through stdio: line buffering lets a test wait for what it reports.
std::unique_ptr<Child> startOpensslServer(int& port, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-oL", peerProgram("openssl"), "s_server", "-accept",
                               "127.0.0.1:" + std::to_string(port)};
  all.insert(all.end(), args.begin(), args.end());
  // The ready line names the address: "ACCEPT 127.0.0.1:<port>".
  std::unique_ptr<Child> child = startPeer("stdbuf", std::move(all), "ACCEPT 127.0.0.1:", true);
  child->waitForStdout("\n");
  const size_t at = child->out().find("ACCEPT 127.0.0.1:");
  if (at != std::string::npos) port = std::atoi(child->out().c_str() + at + 17);
  return child;
}

std::unique_ptr<Child> startGnutlsServer(int port, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-p", std::to_string(port)};
  all.insert(all.end(), args.begin(), args.end());
  // "done" follows once a socket listens; the tests dial 127.0.0.1, so it is the IPv4 one that must (the
  // IPv6 one comes next, and its "done" alone would hide an IPv4 socket that failed to bind).
  return startPeer("gnutls-serv", std::move(all), "IPv4 0.0.0.0 port " + std::to_string(port) + "...done", false);
}

}  // namespace ferrygate::test
