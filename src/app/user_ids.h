// SPDX-License-Identifier: BSD-2-Clause
// app/user_ids.h — resolves the daemon's user and group names to numeric ids through the system's
// user and group databases.
#pragma once
#include <cstdint>
#include <string>

#include "base/error.h"

namespace ferrygate {

struct UserIds {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The user by name; the group by name, or the user's primary group when `group` is empty.
Result<UserIds> GetUserIds(const std::string& user, const std::string& group);

// The login name of the user this process runs as (its real user id).
Result<std::string> currentUserName();

// An id as the databases write it: unsigned decimal digits only, at most 2^32 - 1.
Result<uint32_t> parseId(const std::string& text);

}  // namespace ferrygate
