// SPDX-License-Identifier: BSD-2-Clause
// app/readable_check.h — before a normal start as root hands over to a daemon under another user: the
// files a reload reads again that this user could not read, each warned about once.
#pragma once
#include <string>
#include <vector>

#include "app/procattr.h"

namespace ferrygate {

inline constexpr const char* kUnreadableByDaemon = "%s is not readable by user %s: reloads will fail.";

// Tries to open each of `files` (repeats and empty names dropped) in a short-lived child under the daemon's
// ids (groups as the daemon gets them) and returns those that did not open. Empty unless this process runs
// as root and the daemon as another user, or when the probe itself could not run.
std::vector<std::string> unreadableByDaemon(const std::vector<std::string>& files, const ProcAttr& attr);

// Tries to open each of `files` in a short-lived child under the daemon's ids (groups as the daemon gets
// them) and warns "<file> is not readable by user <name>: reloads will fail." for each that fails. Does
// nothing unless this process runs as root and the daemon as another user.
void warnUnreadableByDaemon(const std::vector<std::string>& files, const ProcAttr& attr);

}  // namespace ferrygate
