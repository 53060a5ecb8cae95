#include "config/secrets.h"

#include <openssl/crypto.h>

namespace ferrygate {

namespace {

void wipeEntries(List<CertKeyPair>& certs) {
  if (!certs) return;
  for (CertKeyPair& entry : *certs) {
    WipeSecret(entry.KeyPem);
    WipeSecret(entry.Passphrase);
  }
}

}  // namespace

void WipeSecret(std::string& text) {
  text.resize(text.capacity());  // within the buffer: no reallocation that would leave a copy behind
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

void WipeKeyMaterial(Tunnel& tunnel) {
  wipeEntries(tunnel.Listen.Certs);
  wipeEntries(tunnel.Connect.Certs);
}

void WipeKeyMaterial(Config& records) {
  if (!records.Tunnels) return;
  for (Tunnel& tunnel : *records.Tunnels) WipeKeyMaterial(tunnel);
}

}  // namespace ferrygate
