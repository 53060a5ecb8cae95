// SPDX-License-Identifier: BSD-2-Clause
#include "app/user_ids.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/c_names.h"

namespace ferrygate {

namespace {

// Runs a getpwnam_r-style lookup, growing the buffer while the entry does not fit. The entry's strings
// point into `buffer`, so the caller takes what it needs before the buffer goes.
template <typename Entry, typename Lookup>
Result<Entry> lookupEntry(Lookup lookup, std::vector<char>& buffer, const std::string& kind, const std::string& name) {
  buffer.resize(16384);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    // Grows fourfold from 16 KiB; at 4 MiB ERANGE is no longer retried and is returned as the
    // error.
    if (rc == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc != 0) return systemError("lookup " + kind, name, rc);
    // A zero return with no entry means the name is unknown, so this error carries no errno.
    if (found == nullptr) return Error{"unknown " + kind + " " + name};
    return entry;
  }
}

}  // namespace

Result<uint32_t> parseId(const std::string& text) {
  const Error invalid{"invalid id \"" + text + "\""};
  // Ten digits hold 4294967295 and cannot overflow the 64-bit sum; 4294967296 also has ten and
  // fails the later comparison.
  if (text.empty() || text.size() > 10) return invalid;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return invalid;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return invalid;
  return static_cast<uint32_t>(value);
}

Result<UserIds> GetUserIds(const std::string& user, const std::string& group) {
  if (MaybeError nul = checkNoNul("user name", user)) return *nul;
  if (MaybeError nul = checkNoNul("group name", group)) return *nul;
  std::vector<char> buffer;
  auto pw = lookupEntry<passwd>(
      [&](passwd* e, char* b, size_t n, passwd** f) { return getpwnam_r(user.c_str(), e, b, n, f); }, buffer, "user",
      user);
  if (!pw) return pw.error();
  auto uid = parseId(std::to_string(pw.value().pw_uid));
  if (!uid) return uid.error();
  std::string gidText = std::to_string(pw.value().pw_gid);
  if (!group.empty()) {
    // This lookup reuses the buffer, overwriting the strings pw points to; only its numeric ids
    // were needed.
    auto gr = lookupEntry<struct group>(
        [&](struct group* e, char* b, size_t n, struct group** f) { return getgrnam_r(group.c_str(), e, b, n, f); },
        buffer, "group", group);
    if (!gr) return gr.error();
    gidText = std::to_string(gr.value().gr_gid);
  }
  auto gid = parseId(gidText);
  if (!gid) return gid.error();
  return UserIds{uid.value(), gid.value()};
}

Result<std::string> currentUserName() {
  std::vector<char> buffer;
  const uid_t uid = getuid();
  auto pw = lookupEntry<passwd>([&](passwd* e, char* b, size_t n, passwd** f) { return getpwuid_r(uid, e, b, n, f); },
                                buffer, "userid", std::to_string(uid));
  if (!pw) return pw.error();
  // Copied because pw_name points into the local buffer.
  return std::string(pw.value().pw_name);
}

}  // namespace ferrygate
