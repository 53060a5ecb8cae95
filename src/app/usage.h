// app/usage.h — the version banner, the usage text and the build number behind the banner.
#pragma once
#include <cstdint>
#include <string_view>

namespace ferrygate {

inline int64_t buildNumber = 0;

// Raises buildNumber to the revision in a "$Rev: N $" keyword text.
void GetBuild(std::string_view keyword);
void showVersion();
void showUsage();

}  // namespace ferrygate
