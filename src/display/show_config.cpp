// SPDX-License-Identifier: BSD-2-Clause
#include "display/show_config.h"

#include <unistd.h>

#include <string>

#include "base/console.h"
#include "base/files.h"
#include "base/options.h"
#include "base/text.h"
#include "config/json_reader.h"
#include "config/json_writer.h"
#include "config/model.h"
#include "config/preprocess.h"
#include "display/render.h"

namespace ferrygate {

namespace {

constexpr int kStatus = 3;
constexpr int kWidth = 120;

// Calls `visit` with every certificate pair of every tunnel, listen side first.
template <typename Visit>
void forEachPair(file_form::Config& config, Visit visit) {
  if (!config.Tunnels) return;
  const auto visitAll = [&visit](List<file_form::CertKeyPair>& certs) {
    if (certs) {
      for (file_form::CertKeyPair& pair : *certs) visit(pair);
    }
  };
  for (file_form::Tunnel& tunnel : *config.Tunnels) {
    visitAll(tunnel.Listen.Certs);
    forEachConnect(tunnel, [&visitAll](file_form::TCPConnect& connect) { visitAll(connect.Certs); });
  }
}

// A pass phrase of nothing but white space counts as none: it is neither masked nor a reason to
// demand root.
bool isPassphrase(const std::string& passphrase) { return !trimSpace(passphrase).empty(); }

// Absent certificate and CA lists are shown as [] rather than null; an absent tunnel list stays null.
void fillEmptyLists(file_form::Config& config) {
  if (!config.Tunnels) return;
  const auto fill = [](auto& side) {
    if (!side.Certs) side.Certs.emplace();
    if (!side.CACerts) side.CACerts.emplace();
  };
  for (file_form::Tunnel& tunnel : *config.Tunnels) {
    fill(tunnel.Listen);
    forEachConnect(tunnel, fill);
  }
}

}  // namespace

void showConfig() {
  const Result<std::string> text = readFileText(configPath, FileKinds::regularOrPipe);
  fatalIf(text.err(), kStatus, "Failed to read configuration file: %s.", {configPath});
  const Result<std::string> json = PreprocessJson(text.value(), configPath);
  fatalIf(json.err(), kStatus, "Failed to preprocess configuration file: %s.", {configPath});
  file_form::Config shown;
  fatalIf(decodeConfig(json.value(), shown), kStatus, "Failed to parse configuration file: %s.", {configPath});
  fillEmptyLists(shown);

  if (options.showPassphrase) {
    bool any = false;
    forEachPair(shown, [&](const file_form::CertKeyPair& pair) { any = any || isPassphrase(pair.Passphrase); });
    // The real user id decides: a set-user-id copy run by someone else must not reveal pass phrases.
    if (any && ::getuid() != 0) {
      fatal(kStatus, "Displaying pass phrases requires running as root.");
    }
  } else {
    forEachPair(shown, [](file_form::CertKeyPair& pair) {
      if (isPassphrase(pair.Passphrase)) pair.Passphrase.assign(pair.Passphrase.size(), '*');
    });
  }

  if (options.mono) {
    writeStdout(formatText("Configuration file: %s\n", {configPath}));
  } else {
    writeStdout(formatText("\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m%s\x1b[0m\n", {configPath}));
  }
  const std::string indented = encodeConfig(shown, JsonLayout{.compact = false, .indent = "    "});
  writeStdout(options.mono ? PlainJSON(indented, kWidth) : ColorJSON(indented, "", kWidth));
}

}  // namespace ferrygate
