// SPDX-License-Identifier: BSD-2-Clause
// app/usage.h — the version banner, the usage text and the build number behind the banner.
#pragma once
#include <cstdint>
#include <string_view>

namespace ferrygate {

inline constexpr std::string_view kVersion = "1.1";
inline int64_t buildNumber = 0;

// Raises buildNumber to the revision in a "$Rev: N $" keyword text (a number that does not parse counts
// as 0; a text without ":" changes nothing).
void GetBuild(std::string_view keyword);
// Feeds the revision keyword text of every source unit to GetBuild; called once at start-up.
void feedRevisions();

void showVersion();
void showUsage();

}  // namespace ferrygate
