#include "support/tls_peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace ferrygate::test {

std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

std::unique_ptr<Child> StartOpensslServer(int port, const std::vector<std::string>& args) {
  RunOptions options;
  options.program = FindProgram("openssl");
  options.args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto child = std::make_unique<Child>(options);
  if (!child->waitForStdout("ACCEPT")) ADD_FAILURE() << "s_server did not start: " << child->err();
  return child;
}

std::unique_ptr<Child> StartGnutlsServer(int port, const std::vector<std::string>& args) {
  RunOptions options;
  options.program = FindProgram("gnutls-serv");
  options.args = {"-p", std::to_string(port)};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto child = std::make_unique<Child>(options);
  if (!child->waitForStderr("listening on IPv4")) ADD_FAILURE() << "gnutls-serv did not start: " << child->err();
  return child;
}

}  // namespace ferrygate::test
