// SPDX-License-Identifier: BSD-2-Clause
#include "config/secret_files.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/console.h"
#include "base/files.h"
#include "base/format.h"

namespace ferrygate {
namespace {

// The permission bits as the administrator writes them for chmod: "0640".
std::string octalMode(mode_t mode) {
  // The mask drops the file type bits and leaves at most four octal digits, which fit with their
  // terminator: 0100640 becomes "0640".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool anyPassphrase(const List<CertKeyPair>& certs) {
  if (!certs) return false;
  for (const CertKeyPair& entry : *certs) {
    if (!entry.Passphrase.empty()) return true;
  }
  return false;
}

}  // namespace

MaybeError checkSecretFile(const std::string& path) {
  const int named = namedDescriptor(path);
  struct stat st {};
  if ((named >= 0 ? ::fstat(named, &st) : ::stat(path.c_str(), &st)) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;  // refused by its read, or a pipe read once
  const std::string mode = octalMode(st.st_mode);
  // Write is tested before read, so a file at 0666 is refused without the warning as well. One at
  // 0644 is only warned about, and one at 0660 passes silently.
  if ((st.st_mode & S_IWOTH) != 0)
    return Error{formatText("%s holds secrets but is writable by other users (mode %s)", {path, mode})};
  if ((st.st_mode & S_IROTH) != 0) warn("%s holds secrets but is readable by other users (mode %s).", {path, mode});
  return std::nullopt;
}

bool holdsPassphrase(const Config& records) {
  if (!records.Tunnels) return false;
  for (const Tunnel& tunnel : *records.Tunnels) {
    bool any = anyPassphrase(tunnel.Listen.Certs);
    // `any` starts with the listen side's answer and is only ever or-ed, so a later connect entry
    // without a pass phrase cannot reset it.
    forEachConnect(tunnel, [&any](const TCPConnect& connect) { any = any || anyPassphrase(connect.Certs); });
    if (any) return true;
  }
  return false;
}

}  // namespace ferrygate
