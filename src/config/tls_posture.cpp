// SPDX-License-Identifier: BSD-2-Clause
#include "config/tls_posture.h"

#include <algorithm>
#include <optional>

#include "config/custom.h"
#include "config/words.h"

namespace ferrygate {
namespace {

// Turns a tunnel's TLS settings into advice texts, the listen side's first and then the backend's.
// Each side's custom text is parsed into settings, from which one helper derives the old versions
// still accepted and another collects the weak suite names; an empty string from either means
// nothing to report. The sides differ in the minimum assumed when none is set: TLS 1.0 for the
// listener, TLS 1.2 for the backend connection.
constexpr uint16_t kTls10 = 0x0301, kTls11 = 0x0302, kTls12 = 0x0303;

std::optional<CustomSettings> parsed(const std::string& text) {
  CustomSettings settings;
  // A set result is an error. It is dropped here, and the callers then skip the version and suite
  // checks for that side.
  if (applyCustom(text, settings)) return std::nullopt;
  return settings;
}

// "TLS 1.0 and 1.1" or "TLS 1.1" when the side's versions reach below 1.2, else empty.
std::string oldVersions(const CustomSettings& settings, uint16_t defaultMin) {
  // A version of 0 counts as unset. On a listener with no minimum and a maximum of 0x0302, lowest
  // is 0x0301 and highest 0x0302, which gives "TLS 1.0 and 1.1".
  const uint16_t lowest = std::max(settings.minVersion == 0 ? defaultMin : settings.minVersion, kTls10);
  const uint16_t highest = settings.maxVersion == 0 ? 0x0304 : settings.maxVersion;
  // A maximum below the minimum leaves no version to accept, so nothing is reported.
  if (lowest >= kTls12 || highest < lowest) return {};
  if (lowest == kTls11 || highest == kTls10) return lowest == kTls11 ? "TLS 1.1" : "TLS 1.0";
  return "TLS 1.0 and 1.1";
}

// The suites of "cipherSuites" that use CBC or the SHA-1 MAC, joined by ", ".
std::string weakSuites(const CustomSettings& settings) {
  std::string weak;
  if (!settings.cipherSuites) return weak;
  for (const uint16_t id : *settings.cipherSuites) {
    for (const CipherSuiteName& suite : cipherSuiteIds()) {
      if (suite.id != id) continue;
      const std::string& name = suite.name;
      // Only the ending "_sha" marks the SHA-1 MAC; a name ending in "_sha256" can match only
      // through "cbc".
      const bool sha1 = name.size() > 4 && name.compare(name.size() - 4, 4, "_sha") == 0;
      if ((name.find("cbc") != std::string::npos || sha1) && weak.find(name) == std::string::npos)
        weak += (weak.empty() ? "" : ", ") + name;
      break;
    }
  }
  return weak;
}

void judgeSuites(const std::optional<CustomSettings>& settings, const char* side, std::vector<std::string>& found) {
  if (!settings) return;
  if (const std::string weak = weakSuites(*settings); !weak.empty())
    found.push_back(std::string("the ") + side + " \"cipherSuites\" name CBC or SHA-1 suites (" + weak +
                    "): name only GCM or ChaCha20 suites there, or leave \"cipherSuites\" out");
}

}  // namespace

std::vector<std::string> weakTlsSettings(const Tunnel& tunnel) {
  std::vector<std::string> found;
  const TCPListen& listen = tunnel.Listen;
  if (listen.Certs && !listen.Certs->empty()) {
    const std::optional<CustomSettings> settings = parsed(listen.Custom);
    if (settings) {
      if (const std::string old = oldVersions(*settings, kTls10); !old.empty())
        found.push_back("the listener accepts " + old + ": \"minVersion: tls1.2\" in its \"custom\" refuses them");
    }
    judgeSuites(settings, "listen", found);
  }
  const TCPConnect& connect = tunnel.Connect;
  if (!connect.ConnectTLS) return found;
  const std::optional<CustomSettings> settings = parsed(connect.Custom);
  if (settings) {
    if (const std::string old = oldVersions(*settings, kTls12); !old.empty())
      found.push_back("the backend connection accepts " + old +
                      ": \"minVersion: tls1.2\" in its \"custom\" (or leaving minVersion out) refuses them");
  }
  judgeSuites(settings, "connect", found);
  // Needs no parsed settings, so it is reached even when the custom text failed to parse.
  if (serverVerifyOf(connect.ServerVerify) == ServerVerify::skip)
    found.push_back(
        "\"server-verify\": \"skip\" accepts any backend certificate: leave it out and name the backend's CA in "
        "\"ca\" to verify it");
  return found;
}

}  // namespace ferrygate
