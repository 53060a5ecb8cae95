// SPDX-License-Identifier: BSD-2-Clause
// base/fixed_texts.h — report texts whose odd spelling or grammar is part of FerryGate's interface: users,
// scripts and monitoring match them as they stand. Do not correct them.
#pragma once
#include <string_view>

namespace ferrygate::texts {

inline constexpr std::string_view kCaFileFailed = "Falied to load CA certificate file: %s.";
inline constexpr std::string_view kCertFilesFailed = "Failed read certiticate or private key files.";
inline constexpr std::string_view kExecutablePathFailed = "Failed to fetch ferrygate exectable path.";
inline constexpr std::string_view kInvalidQuoteMark = "Invalid quotatine mark (\") in line %d of file %s";
inline constexpr std::string_view kListenSettingsInvalid = "Tunnel %s listen settings is invalid.";
inline constexpr std::string_view kConnectSettingsInvalid = "Tunnel %s connect settings is invalid.";
inline constexpr std::string_view kStarted = "Start successfully.";
inline constexpr std::string_view kAcceptFailed = "Failed to build connect from client: %s.";
inline constexpr std::string_view kReloaded = "Reload successfully.";
inline constexpr std::string_view kReloadFailed = "Failed to reload configuration: %s.";

}  // namespace ferrygate::texts
