// SPDX-License-Identifier: BSD-2-Clause
#include "app/config_check.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "app/check_report.h"
#include "app/handoff.h"
#include "app/listen_probe.h"
#include "app/procattr.h"
#include "app/readable_check.h"
#include "app/user_ids.h"
#include "base/fixed_texts.h"
#include "base/format.h"
#include "config/certificate_dates.h"
#include "config/key_checks.h"
#include "config/load_files.h"
#include "config/lookup.h"
#include "config/model.h"
#include "config/tls_posture.h"
#include "daemon/tunnel_features.h"
#include "engine/tunnel_settings.h"

namespace ferrygate {
namespace {

// Runs the whole configuration check against the shared config and gathers findings in one
// CheckReport, which runConfigCheck finishes by ending the process. The steps depend on their
// order: the configuration is read first, then tunnel labels are taken from it, then the named
// files are loaded. Loading fills filesLoaded, one flag per tunnel, which checkTunnels later uses
// to decide whether TLS settings can be built. A failed step adds findings and lets the next step
// run; only a failed read of the configuration ends the check early.
constexpr int64_t kExpirySoonSeconds = 14 * 86400;
constexpr const char* kStartFailed = "Failed to start tunnel: %s.";

// A report with its error on one line, as the check writes it.
std::string reportText(std::string_view format, const FormatArgs& args, const MaybeError& error) {
  std::string text = formatText(format, args);
  if (error) text += " Error: " + error->text + ".";
  return text;
}

// Labels keep the order of config.Tunnels, so the tunnel index given with a finding is also the
// position of its label.
std::vector<std::string> tunnelLabels() {
  std::vector<std::string> labels;
  if (config.Tunnels)
    for (const Tunnel& tunnel : *config.Tunnels) labels.push_back(tunnel.Name());
  return labels;
}

// Whole days left, counting a day begun as one: "in 5 days" for a certificate made to last 5 days.
std::string daysText(int64_t seconds) {
  // Rounds up: 432000 seconds give 518399 / 86400 = 5, while 432001 give exactly 6. Zero seconds
  // stay at 0 days.
  const int64_t days = (seconds + 86399) / 86400;
  return std::to_string(days) + (days == 1 ? " day" : " days");
}

void checkDates(CheckReport& report, long tunnel, const List<CertKeyPair>& certs, std::time_t now) {
  if (!certs) return;
  for (const CertKeyPair& entry : *certs) {
    // One PEM text can yield several certificates; each gets its own finding, told apart by its
    // subject.
    for (const CertificateDates& dates : certificateDates(entry.CertPem, now)) {
      const std::string which = "certificate " + entry.CertFile + " (" + dates.subject + ")";
      // The branches exclude each other, so a certificate gets at most one finding, with expiry
      // taking precedence. The warning limit is strict: with exactly 1209600 seconds left nothing
      // is reported.
      if (dates.secondsLeft < 0) {
        report.error(2, tunnel, which + " expired on " + dates.notAfter);
      } else if (dates.notYetValid) {
        report.error(2, tunnel, which + " is not valid yet");
      } else if (dates.secondsLeft < kExpirySoonSeconds) {
        report.warning(tunnel, which + " expires on " + dates.notAfter + ", in " + daysText(dates.secondsLeft));
      }
    }
  }
}

// As root with another daemon user: each file a reload reads again that this user could not read. A start
// would not fail, but every reload would, with the status of a start that cannot read that file.
void checkDaemonAccess(CheckReport& report) {
  // The default is stored in config.User itself, because the messages and buildProcAttr below read
  // it from there. A failed lookup ends only this step; the caller goes on with the tunnels.
  if (config.User.empty()) {
    const Result<std::string> name = currentUserName();
    if (!name) return report.error(4, -1, reportText("Failed to get current user.", {}, name.err()));
    config.User = name.value();
  }
  const Result<UserIds> ids = GetUserIds(config.User, config.Group);
  if (!ids) return report.error(4, -1, reportText("Failed to get user %s information.", {config.User}, ids.err()));
  for (const std::string& file : unreadableByDaemon(reloadedFiles(), buildProcAttr(ids.value(), config.User))) {
    // A file listed in SourceFiles is reported with status 3, and any other unreadable file with
    // status 2.
    const bool configFile =
        std::find(config.SourceFiles.begin(), config.SourceFiles.end(), file) != config.SourceFiles.end();
    report.error(configFile ? 3 : 2, -1, formatText(kUnreadableByDaemon, {file, config.User}));
  }
}

// Each tunnel's TLS settings as the start builds them, then its listen address; a tunnel that could not
// listen is only warned about while another one can, as the start goes on then.
void checkTunnels(CheckReport& report, const std::vector<bool>& filesLoaded) {
  if (!config.Tunnels) return;
  std::vector<ListenPlace> places;
  // Failures wait here because their severity depends on all tunnels: it is known only after the
  // loop whether any place could be bound.
  std::vector<std::pair<long, std::string>> unable;
  for (size_t i = 0; i < config.Tunnels->size(); ++i) {
    const Tunnel& tunnel = (*config.Tunnels)[i];
    const long t = static_cast<long>(i);
    // A tunnel whose files failed to load already has an error, so its TLS settings are not built,
    // but its listen address is still probed.
    if (filesLoaded[i]) {
      RunningTunnel built;
      std::shared_ptr<MeteredTunnel> unmetered;
      if (const std::optional<SettingsFailure> failure =
              buildTunnelSettings(tunnel, built, 1, tunnelFeatures({false, 1}, unmetered))) {
        // A filled invalidReport marks settings that are wrong in themselves and is an error at
        // once. Otherwise the failure joins the start failures judged after the loop. Either way
        // the address is not probed.
        if (!failure->invalidReport.empty()) {
          report.error(2, t, reportText(failure->invalidReport, {tunnel.Name()}, failure->error));
        } else {
          unable.emplace_back(t, reportText(kStartFailed, {tunnel.Name()}, failure->error));
        }
        continue;
      }
    }
    Result<ListenPlace> place = probeListenAddress(tunnel.Listen.Addr, tunnel.Listen.Port);
    if (!place && place.error().errnum == EADDRINUSE && heldByThisProgram(tunnel.Listen.Port)) continue;
    const bool taken = place && std::any_of(places.begin(), places.end(),
                                            [&](const ListenPlace& p) { return p.overlaps(place.value()); });
    // The successful probe is replaced by the error a second bind would give, so the branch below
    // handles both cases alike.
    if (taken)
      place = systemError("listen tcp " + tunnel.Listen.Addr + ":" + std::to_string(tunnel.Listen.Port) + ": bind", "",
                          EADDRINUSE);
    if (!place) {
      unable.emplace_back(t, reportText(kStartFailed, {tunnel.Name()}, place.err()));
      continue;
    }
    places.push_back(place.value());
  }
  for (const auto& [tunnel, text] : unable) {
    if (places.empty()) {
      report.error(4, tunnel, text);
    } else {
      report.warning(tunnel, text);
    }
  }
}

}  // namespace

void runConfigCheck() {
  CheckReport report;
  std::vector<UnknownKey> unknownKeys;
  const std::optional<ConfigReadFailure> failure = findConfig([&unknownKeys](const std::string& path) {
    // The callback can run for more than one path; clearing first keeps keys of an earlier
    // candidate out of the findings.
    unknownKeys.clear();
    return readConfigRecords(config, path, nullptr, &unknownKeys);
  });
  report.setFile(configPath);
  // Nothing below may run on a configuration that was not read; finish does not return.
  if (failure) {
    report.error(failure->status, -1, reportText(failure->format, failure->args, failure->error));
    report.finish();
  }
  report.setTunnels(tunnelLabels());

  for (const UnknownKey& unknown : unknownKeys) report.error(3, unknown.tunnel, unknownKeyText(unknown));
  forEachKeyProblem(config, [&report](long tunnel, const Error& problem) { report.error(3, tunnel, problem.text); });

  const size_t tunnels = config.Tunnels ? config.Tunnels->size() : 0;
  std::vector<bool> filesLoaded(tunnels, true);
  checkLoadFiles(config, configPath, ::isatty(STDIN_FILENO) == 1, [&](const LoadProblem& problem) {
    // Status 0 marks a mere warning: the tunnel keeps its filesLoaded flag and its TLS settings
    // are still built.
    if (problem.status == 0) {
      report.warning(problem.tunnel, problem.text);
      return;
    }
    // A negative index means the problem belongs to no tunnel; cast to size_t it would point far
    // outside the vector.
    if (problem.tunnel >= 0) filesLoaded[static_cast<size_t>(problem.tunnel)] = false;
    report.error(problem.status, problem.tunnel, problem.text);
  });
  // One reading of the clock serves all certificates, so their remaining times are comparable.
  const std::time_t now = std::time(nullptr);
  for (size_t i = 0; i < tunnels; ++i) {
    const Tunnel& tunnel = (*config.Tunnels)[i];
    checkDates(report, static_cast<long>(i), tunnel.Listen.Certs, now);
    forEachConnect(tunnel, [&](const TCPConnect& connect) {
      // Certificates of a connect without ConnectTLS are passed over.
      if (connect.ConnectTLS) checkDates(report, static_cast<long>(i), connect.Certs, now);
    });
  }

  checkDaemonAccess(report);
  checkTunnels(report, filesLoaded);
  for (size_t i = 0; i < tunnels; ++i) {
    for (const std::string& weak : weakTlsSettings((*config.Tunnels)[i])) report.warning(static_cast<long>(i), weak);
  }
  report.finish();
}

}  // namespace ferrygate
