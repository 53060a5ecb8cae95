#include "config/load_files.h"

#include <string>

#include "base/c_names.h"
#include "base/console.h"
#include "base/files.h"
#include "base/fixed_texts.h"
#include "base/options.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/keypair.h"
#include "config/model.h"
#include "config/password.h"
#include "config/pem.h"
#include "config/secrets.h"
#include "config/ticket_keys.h"

namespace ferrygate {

namespace {

constexpr int kMaxPrompts = 3;

// The messages that differ between the listen (server) and connect (client) side.
struct SideTexts {
  const char* certRequired;
  const char* certUnreadable;
  const char* keyRequired;
  const char* keyUnreadable;
  const char* loadFailed;
};

constexpr SideTexts kServerTexts = {
    "The server certificate file is required: %d:%s - %d.", "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.", "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s."};
constexpr SideTexts kClientTexts = {
    "The client certificate file is required: %d:%s - %d.", "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.", "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s."};

// Trimmed; a relative name is taken from the directory of the configuration file.
std::string resolveName(std::string_view name) {
  const std::string_view trimmed = trimSpace(name);
  if (trimmed.empty() || startsWith(trimmed, "/")) return std::string(trimmed);
  return joinPath(dirPath(configPath), trimmed);
}

// Loads the entry's certificate with its key, prompting for the pass phrase while it is wrong (at most
// three prompts). A prompt that fails leaves the pass phrase as it was.
MaybeError loadTest(CertKeyPair& entry, const std::string& keyNameAsWritten) {
  for (int prompts = 0;; ++prompts) {
    const Result<KeyPair> pair = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
    if (pair.ok()) return std::nullopt;
    if (pair.error().text != kIncorrectPassword || prompts == kMaxPrompts) return pair.error();
    Result<std::string> reply = GetPassword(formatText("Enter %s pass phrase: ", {keyNameAsWritten}), writeStderr);
    if (reply) entry.Passphrase = std::move(reply).value();
  }
}

// A file named in the configuration by the key `field` ("cert", "key", "ca"); a name with a NUL byte in it
// would open another file.
Result<std::string> readNamedFile(std::string_view field, const std::string& name) {
  if (MaybeError nul = checkNoNul(std::string(field) + " file name", name)) return *nul;
  return readFileText(name, FileKinds::Regular);
}

// Reads one named file into `name`/`content` (name trimmed and resolved), reporting problems as warnings.
// Returns false when the tunnel's failure mark is to be set.
bool readEntryFile(std::string_view field, std::string& name, std::string& content, const char* required,
                   const char* unreadable, const FormatArgs& position) {
  if (trimSpace(name).empty()) {
    warn(required, position);
    return false;
  }
  name = resolveName(name);
  Result<std::string> read = readNamedFile(field, name);
  content = read.ok() ? std::move(read).value() : std::string();
  return !warnIf(read.err(), unreadable, {name});
}

bool loadCertificates(List<CertKeyPair>& certs, const SideTexts& texts, size_t tunnel, const std::string& label) {
  if (!certs) return true;
  bool ok = true;
  for (size_t j = 0; j < certs->size(); ++j) {
    CertKeyPair& entry = (*certs)[j];
    const std::string certAsWritten = entry.CertFile, keyAsWritten = entry.KeyFile;
    const FormatArgs position{tunnel, label, j};
    ok &= readEntryFile("cert", entry.CertFile, entry.CertPem, texts.certRequired, texts.certUnreadable, position);
    ok &= readEntryFile("key", entry.KeyFile, entry.KeyPem, texts.keyRequired, texts.keyUnreadable, position);
    ok &= !warnIf(loadTest(entry, keyAsWritten), texts.loadFailed, {certAsWritten});
  }
  return ok;
}

bool loadCAFiles(List<std::string>& caCerts, List<CertItem>& caDatas) {
  caDatas.emplace();
  if (!caCerts) return true;
  bool ok = true;
  for (std::string& name : *caCerts) {
    name = resolveName(name);
    Result<std::string> read = readNamedFile("ca", name);
    if (warnIf(read.err(), "Failed to read CA certificate file: %s.", {name})) {
      ok = false;
    } else if (caCertificates(read.value()).empty()) {
      warn(texts::kCaFileFailed, {name});
      ok = false;
    } else {
      caDatas->push_back(CertItem{name, std::move(read).value()});
    }
  }
  return ok;
}

bool hasEntries(const auto& list) { return list && !list->empty(); }

}  // namespace

MaybeError loadTicketKeys(TCPListen& listen) {
  wipeSecret(listen.TicketKeysData);
  if (trimSpace(listen.TicketKeys).empty()) return std::nullopt;
  listen.TicketKeys = resolveName(listen.TicketKeys);
  Result<std::string> read = readNamedFile("ticket-keys", listen.TicketKeys);
  if (!read) return read.error();
  std::string text = std::move(read).value();
  if (MaybeError bad = parseTicketKeys(text).err()) {
    wipeSecret(text);
    return bad;
  }
  listen.TicketKeysData = std::move(text);
  return std::nullopt;
}

void loadFiles() {
  if (!config.Tunnels) return;
  for (size_t i = 0; i < config.Tunnels->size(); ++i) {
    Tunnel& tunnel = (*config.Tunnels)[i];
    const std::string label = tunnel.Name();
    bool ok = true;

    const std::string clientAuth = toLower(trimSpace(tunnel.Listen.ClientAuth));
    if (hasEntries(tunnel.Listen.Certs) && !hasEntries(tunnel.Listen.CACerts) &&
        (clientAuth == "any" || clientAuth == "optional" || clientAuth == "required")) {
      warn("The CA certificate is required to validate client certificates: %d:%s.", {i, label});
      ok = false;
    }
    ok &= loadCertificates(tunnel.Listen.Certs, kServerTexts, i, label);
    ok &= loadCAFiles(tunnel.Listen.CACerts, tunnel.Listen.CADatas);
    if (tunnel.Connect.ConnectTLS) {
      ok &= loadCertificates(tunnel.Connect.Certs, kClientTexts, i, label);
      ok &= loadCAFiles(tunnel.Connect.CACerts, tunnel.Connect.CADatas);
    }
    if (!ok) fatal(2, texts::kCertFilesFailed);
    const MaybeError ticketKeys = loadTicketKeys(tunnel.Listen);
    fatalIf(ticketKeys, 2, "Failed to load ticket keys file: %s.", {tunnel.Listen.TicketKeys});
  }
}

}  // namespace ferrygate
