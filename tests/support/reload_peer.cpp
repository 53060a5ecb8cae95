// SPDX-License-Identifier: BSD-2-Clause
#include "support/reload_peer.h"

#include <signal.h>

#include <openssl/x509.h>

namespace ferrygate::test {

namespace {

// Follows reloads through the daemon's standard error, where successes and failures count alike.
// The count is a running total, so after two outcomes the wait for the next one needs `nth` 3.
// echoOverTls shows which certificate is in use by making a new connection and reading the name
// from its handshake.
size_t outcomesIn(const std::string& err) { return count(err, kReloaded) + count(err, kReloadFailed); }

}  // namespace

size_t reloadOutcomes(Daemon& daemon) { return outcomesIn(daemon.err()); }

bool reloadAndWait(Daemon& daemon, size_t nth) {
  ::kill(daemon.child().pid(), SIGHUP);
  return waitForOutcomes(daemon, nth);
}

bool waitForOutcomes(Daemon& daemon, size_t nth) {
  return daemon.child().waitForStderrUntil([nth](const std::string& err) { return outcomesIn(err) >= nth; });
}

std::string presentedName(const StreamPeer& peer) {
  if (peer.ssl() == nullptr) return {};
  // A borrowed pointer: the connection keeps ownership, so it is not freed here.
  X509* cert = SSL_get0_peer_certificate(peer.ssl());
  if (cert == nullptr) return {};
  char name[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name) < 0) return {};
  return name;
}

std::string echoOverTls(int port, const std::string& data) {
  TlsClient client(port, 0);
  if (!client.peer.ready() || !client.peer.send(data)) return {};
  if (client.peer.receive(data.size()) != data) return {};
  // Ending the sending leaves the SSL object in place, so the name can still be read.
  client.peer.end(Ending::clean);
  return presentedName(client.peer);
}

}  // namespace ferrygate::test
