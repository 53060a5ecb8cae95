// SPDX-License-Identifier: BSD-2-Clause
#include "config/load_files.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>

#include "base/c_names.h"
#include "base/console.h"
#include "base/files.h"
#include "base/fixed_texts.h"
#include "base/options.h"
#include "base/paths.h"
#include "base/text.h"
#include "config/crl.h"
#include "config/keypair.h"
#include "config/lookup.h"
#include "config/model.h"
#include "config/ocsp.h"
#include "config/password.h"
#include "config/pem.h"
#include "config/secret_files.h"
#include "config/secrets.h"
#include "config/ticket_keys.h"
#include "config/words.h"

namespace ferrygate {

namespace {

// How one loading run reports a problem and finds its files: the start warns about each problem and prompts
// for pass phrases; a reload keeps the first problem as its error and never prompts.
struct LoadRun {
  std::string configFile;  // relative file names are taken from its directory
  bool prompt = true;
  std::function<void(std::string_view format, const FormatArgs& args, const MaybeError& error)> report;
  // The configuration check looks at every tunnel and says why a key without a pass phrase cannot load.
  bool examinesAll = false;
  mutable long tunnel = -1;  // the tunnel being loaded, for the check's reports

  // Where a warning goes: to the console, unless the check counts it in its report.
  std::function<void(std::string_view format, const FormatArgs& args, const MaybeError& error)> warning;

  // Reports the problem when there is an error and returns whether there was one.
  bool reportIf(const MaybeError& error, std::string_view format, const FormatArgs& args) const {
    if (error) report(format, args, error);
    return error.has_value();
  }
  void warn(std::string_view format, const FormatArgs& args, const MaybeError& error = std::nullopt) const {
    if (warning) warning(format, args, error);
    else if (!warnIf(error, format, args)) ferrygate::warn(format, args);
  }
};

constexpr int kMaxPrompts = 3;
constexpr const char* kCrlStale =
    "The CRL file is past its next update, so the certificates it covers are refused: %s.";
constexpr const char* kOcspUnstapled = "The OCSP response is not stapled: %s.";
constexpr const char* kOcspRevoked =
    "The OCSP response says its certificate is revoked; it is stapled so that checking clients refuse it: %s.";
constexpr const char* kTicketKeysFailed = "Failed to load ticket keys file: %s.";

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
std::string resolveName(const LoadRun& run, std::string_view name) {
  const std::string_view trimmed = trimSpace(name);
  if (trimmed.empty() || startsWith(trimmed, "/")) return std::string(trimmed);
  return joinPath(dirPath(run.configFile), trimmed);
}

// Loads the entry's certificate with its key, prompting for the pass phrase while it is wrong (at most
// three prompts; a run without prompts takes the pass phrase of the file alone). A prompt that fails leaves
// the pass phrase as it was.
MaybeError loadTest(const LoadRun& run, CertKeyPair& entry, const std::string& keyNameAsWritten) {
  for (int prompts = 0;; ++prompts) {
    const Result<KeyPair> pair = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
    if (pair.ok()) return std::nullopt;
    if (pair.error().text == kIncorrectPassword && !run.prompt && run.examinesAll && entry.Passphrase.empty())
      return Error{
          "the key is encrypted and the configuration gives no \"passphrase\" for it; standard input is "
          "no terminal to ask for one"};
    if (pair.error().text != kIncorrectPassword || prompts == kMaxPrompts || !run.prompt) return pair.error();
    Result<std::string> reply = GetPassword(formatText("Enter %s pass phrase: ", {keyNameAsWritten}), writeStderr);
    if (reply) entry.Passphrase = std::move(reply).value();
  }
}

// Whether a file holds a secret, so that what other users may do with it is checked before it is read.
enum class Holds { noSecret, secret };

// A file named in the configuration by the key `field` ("cert", "key", "ca", "ticket-keys"); a name with a
// NUL byte in it would open another file.
Result<std::string> readNamedFile(std::string_view field, const std::string& name, Holds holds = Holds::noSecret) {
  if (MaybeError nul = checkNoNul(std::string(field) + " file name", name)) return *nul;
  if (holds == Holds::secret) {
    if (MaybeError refused = checkSecretFile(name)) return *refused;
  }
  return readFileText(name, FileKinds::regular);
}

// Reads one named file into `name`/`content` (name trimmed and resolved), reporting problems as warnings.
// Returns false when the tunnel's failure mark is to be set.
bool readEntryFile(const LoadRun& run, std::string_view field, Holds holds, std::string& name, std::string& content,
                   const char* required, const char* unreadable, const FormatArgs& position) {
  if (trimSpace(name).empty()) {
    run.report(required, position, std::nullopt);
    return false;
  }
  name = resolveName(run, name);
  Result<std::string> read = readNamedFile(field, name, holds);
  content = read.ok() ? std::move(read).value() : std::string();
  return !run.reportIf(read.err(), unreadable, {name});
}

bool loadCertificates(const LoadRun& run, List<CertKeyPair>& certs, const SideTexts& texts, size_t tunnel,
                      const std::string& label) {
  if (!certs) return true;
  bool ok = true;
  for (size_t j = 0; j < certs->size(); ++j) {
    CertKeyPair& entry = (*certs)[j];
    const std::string certAsWritten = entry.CertFile, keyAsWritten = entry.KeyFile;
    const FormatArgs position{tunnel, label, j};
    ok &= readEntryFile(run, "cert", Holds::noSecret, entry.CertFile, entry.CertPem, texts.certRequired,
                        texts.certUnreadable, position);
    ok &= readEntryFile(run, "key", Holds::secret, entry.KeyFile, entry.KeyPem, texts.keyRequired, texts.keyUnreadable,
                        position);
    ok &= !run.reportIf(loadTest(run, entry, keyAsWritten), texts.loadFailed, {certAsWritten});
  }
  return ok;
}

bool loadCAFiles(const LoadRun& run, List<std::string>& caCerts, List<CertItem>& caDatas) {
  caDatas.emplace();
  if (!caCerts) return true;
  bool ok = true;
  for (std::string& name : *caCerts) {
    name = resolveName(run, name);
    Result<std::string> read = readNamedFile("ca", name);
    if (run.reportIf(read.err(), "Failed to read CA certificate file: %s.", {name})) {
      ok = false;
    } else if (caCertificates(read.value()).empty()) {
      run.report(texts::kCaFileFailed, {name}, std::nullopt);
      ok = false;
    } else {
      caDatas->push_back(CertItem{name, std::move(read).value()});
    }
  }
  return ok;
}

// The CRL files of one side as PEM texts; without "crl" nothing is set, so the record shows as before. A
// stale CRL only warns here: OpenSSL refuses the certificates it covers until it is renewed.
bool loadCrlFiles(const LoadRun& run, List<std::string>& crl, List<CertItem>& crlDatas) {
  crlDatas.reset();
  if (!crl) return true;
  crlDatas.emplace();
  bool ok = true;
  for (std::string& name : *crl) {
    name = resolveName(run, name);
    Result<std::string> read = readNamedFile("crl", name);
    Result<std::string> pem = read ? crlFileAsPem(read.value()) : Result<std::string>(read.error());
    if (run.reportIf(pem.err(), "Failed to load CRL file: %s.", {name})) {
      ok = false;
      continue;
    }
    if (anyStale(pem.value(), std::time(nullptr))) run.warn(kCrlStale, {name});
    crlDatas->push_back(CertItem{name, std::move(pem).value()});
  }
  return ok;
}

// Reads the "ocsp" file of each listen entry into OcspData. What a readable response says only warns: one
// that does not answer for its certificate, or not at this time, is not stapled and the listener serves
// without it.
bool loadOcspResponses(const LoadRun& run, List<CertKeyPair>& certs) {
  if (!certs) return true;
  bool ok = true;
  for (CertKeyPair& entry : *certs) {
    entry.OcspData.clear();
    if (trimSpace(entry.Ocsp).empty()) continue;
    entry.Ocsp = resolveName(run, entry.Ocsp);
    Result<std::string> read = readNamedFile("ocsp", entry.Ocsp);
    if (run.reportIf(read.err(), "Failed to read OCSP response file: %s.", {entry.Ocsp})) {
      ok = false;
      continue;
    }
    const Result<OcspAnswer> answer = examineOcspResponse(read.value(), entry.CertPem);
    const MaybeError unstapled = answer ? unstapledBecause(answer.value(), std::time(nullptr)) : answer.err();
    if (unstapled) run.warn(kOcspUnstapled, {entry.Ocsp}, unstapled);
    else if (answer.value().status == OcspStatus::revoked) run.warn(kOcspRevoked, {entry.Ocsp});
    entry.OcspData = ocspDataOf(read.value());
  }
  return ok;
}

bool hasEntries(const auto& list) { return list && !list->empty(); }

// Reads and checks the listen side's ticket-key file into TicketKeysData; nothing of a bad file is kept.
MaybeError loadTicketKeys(const LoadRun& run, TCPListen& listen) {
  wipeSecret(listen.TicketKeysData);
  if (trimSpace(listen.TicketKeys).empty()) return std::nullopt;
  listen.TicketKeys = resolveName(run, listen.TicketKeys);
  Result<std::string> read = readNamedFile("ticket-keys", listen.TicketKeys, Holds::secret);
  if (!read) return read.error();
  std::string text = std::move(read).value();
  if (MaybeError bad = parseTicketKeys(text).err()) {
    wipeSecret(text);
    return bad;
  }
  listen.TicketKeysData = std::move(text);
  return std::nullopt;
}

// Loads the files of every tunnel of `records`; false once a tunnel's files failed (its problems reported).
bool loadTunnelFiles(const LoadRun& run, Config& records) {
  if (!records.Tunnels) return true;
  for (size_t i = 0; i < records.Tunnels->size(); ++i) {
    Tunnel& tunnel = (*records.Tunnels)[i];
    const std::string label = tunnel.Name();
    bool ok = true;
    run.tunnel = static_cast<long>(i);

    const ClientAuth clientAuth = clientAuthOf(trimSpace(tunnel.Listen.ClientAuth));
    if (hasEntries(tunnel.Listen.Certs) && !hasEntries(tunnel.Listen.CACerts) &&
        (clientAuth == ClientAuth::any || clientAuth == ClientAuth::optional || clientAuth == ClientAuth::required)) {
      run.report("The CA certificate is required to validate client certificates: %d:%s.", {i, label}, std::nullopt);
      ok = false;
    }
    ok &= loadCertificates(run, tunnel.Listen.Certs, kServerTexts, i, label);
    ok &= loadOcspResponses(run, tunnel.Listen.Certs);
    ok &= loadCAFiles(run, tunnel.Listen.CACerts, tunnel.Listen.CADatas);
    ok &= loadCrlFiles(run, tunnel.Listen.Crl, tunnel.Listen.CrlDatas);
    forEachConnect(tunnel, [&](TCPConnect& connect) {
      if (!connect.ConnectTLS) return;
      ok &= loadCertificates(run, connect.Certs, kClientTexts, i, label);
      ok &= loadCAFiles(run, connect.CACerts, connect.CADatas);
      ok &= loadCrlFiles(run, connect.Crl, connect.CrlDatas);
    });
    if (!ok && !run.examinesAll) return false;
    // A bad ticket-key file ends the start with its own report; a reload reports it as its cause.
    if (const MaybeError ticketKeys = loadTicketKeys(run, tunnel.Listen)) {
      if (run.prompt && !run.examinesAll) fatalIf(ticketKeys, 2, kTicketKeysFailed, {tunnel.Listen.TicketKeys});
      run.report(kTicketKeysFailed, {tunnel.Listen.TicketKeys}, ticketKeys);
      ok = false;
    }
    if (!ok && !run.examinesAll) return false;
  }
  return true;
}

// A configuration that holds a pass phrase gives it to whoever reads one of its files: each is checked
// once; the first refusal is the error.
MaybeError checkConfigFiles(const Config& records) {
  if (!holdsPassphrase(records)) return std::nullopt;
  std::vector<std::string> checked;
  for (const std::string& file : records.SourceFiles) {
    if (std::find(checked.begin(), checked.end(), file) != checked.end()) continue;
    checked.push_back(file);
    if (MaybeError refused = checkSecretFile(file)) return refused;
  }
  return std::nullopt;
}

// A report as the text of an error: a system error names its object already; any other is told with the
// report it belongs to.
Error problemAsError(std::string_view format, const FormatArgs& args, const MaybeError& error) {
  if (error && error->errnum != 0) return *error;
  return Error{reportAsCause(format, args, error ? std::string_view(error->text) : std::string_view())};
}

}  // namespace

void loadFiles() {
  const LoadRun start{configPath, true, [](std::string_view format, const FormatArgs& args, const MaybeError& error) {
                        if (!warnIf(error, format, args)) warn(format, args);
                      }};
  if (!config.SourceFiles.empty())
    fatalIf(checkConfigFiles(config), 3, kConfigReadFailed, {config.SourceFiles.front()});
  if (!loadTunnelFiles(start, config)) fatal(2, texts::kCertFilesFailed);
}

MaybeError loadTicketKeys(TCPListen& listen) { return loadTicketKeys(LoadRun{configPath, true, {}}, listen); }

MaybeError loadFilesWithoutPrompts(Config& records, const std::string& configFile) {
  MaybeError first;
  const LoadRun reload{configFile, false,
                       [&first](std::string_view format, const FormatArgs& args, const MaybeError& error) {
                         if (!first) first = problemAsError(format, args, error);
                       }};
  if (MaybeError refused = checkConfigFiles(records)) return refused;
  if (loadTunnelFiles(reload, records)) return std::nullopt;
  return first;
}

void checkLoadFiles(Config& records, const std::string& configFile, bool prompt,
                    const std::function<void(const LoadProblem&)>& note) {
  LoadRun check{configFile, prompt, {}, true};
  const auto noted = [&check, &note](int status) {
    return [&check, &note, status](std::string_view format, const FormatArgs& args, const MaybeError& error) {
      std::string text = formatText(format, args);
      if (error) text += " Error: " + error->text + ".";
      note(LoadProblem{check.tunnel, status, std::move(text)});
    };
  };
  check.report = noted(2);
  check.warning = noted(0);
  if (MaybeError refused = checkConfigFiles(records)) {
    note(LoadProblem{-1, 3,
                     formatText(kConfigReadFailed, {records.SourceFiles.front()}) + " Error: " + refused->text + "."});
  }
  loadTunnelFiles(check, records);
}

}  // namespace ferrygate
