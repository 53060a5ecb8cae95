#include "support/tls_peers.h"

#include <gtest/gtest.h>

#include "base/process.h"

namespace ferrygate::test {

namespace {

// Starts `program` and waits for the line that says it listens (s_server writes it on standard output,
// gnutls-serv on standard error).
std::unique_ptr<Child> startPeer(const std::string& program, std::vector<std::string> args, const std::string& ready,
                                 bool readyOnStdout) {
  Result<std::string> path = LookPath(program);
  if (!path) ADD_FAILURE() << program << " not found: " << path.error().text;
  auto child = std::make_unique<Child>(RunOptions{.args = std::move(args), .program = path ? path.value() : program});
  const bool started = readyOnStdout ? child->waitForStdout(ready) : child->waitForStderr(ready);
  if (!started) ADD_FAILURE() << program << " did not start: " << child->err() << child->out();
  return child;
}

}  // namespace

std::unique_ptr<Child> StartOpensslServer(int port, const std::vector<std::string>& args) {
  std::vector<std::string> all{"s_server", "-accept", "127.0.0.1:" + std::to_string(port)};
  all.insert(all.end(), args.begin(), args.end());
  return startPeer("openssl", std::move(all), "ACCEPT", true);
}

std::unique_ptr<Child> StartGnutlsServer(int port, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-p", std::to_string(port)};
  all.insert(all.end(), args.begin(), args.end());
  return startPeer("gnutls-serv", std::move(all), "listening on IPv4", false);
}

}  // namespace ferrygate::test
