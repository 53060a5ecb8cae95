// SPDX-License-Identifier: BSD-2-Clause
#include "config/secrets.h"

namespace ferrygate {

namespace {

void wipeEntries(List<CertKeyPair>& certs) {
  if (!certs) return;
  for (CertKeyPair& entry : *certs) {
    wipeSecret(entry.KeyPem);
    wipeSecret(entry.Passphrase);
  }
}

}  // namespace

void wipeSecret(std::string& text) {
  text.resize(text.capacity());  // within the buffer: no reallocation that would leave a copy behind
  // Must run before clear(), since size() now spans the whole capacity: 5 characters in a 64-byte
  // buffer get all 64 overwritten.
  wipeBytes(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

void wipeKeyMaterial(Tunnel& tunnel) {
  wipeEntries(tunnel.Listen.Certs);
  wipeSecret(tunnel.Listen.TicketKeysData);
  forEachConnect(tunnel, [](TCPConnect& connect) { wipeEntries(connect.Certs); });
}

void wipeKeyMaterial(Config& records) {
  if (!records.Tunnels) return;
  for (Tunnel& tunnel : *records.Tunnels) wipeKeyMaterial(tunnel);
}

}  // namespace ferrygate
