// SPDX-License-Identifier: BSD-2-Clause
// config/words.h — the words of the configuration that choose a behaviour, each read by one parser into an
// enum: the key checks judge them and the builders act on them with the same reading.
#pragma once
#include <optional>
#include <string_view>

namespace ferrygate {

// "client-auth", case ignored; any other word: none.
enum class ClientAuth { none, request, any, optional, required };
ClientAuth clientAuthOf(std::string_view word);

// "client-verify": "cert" compares a presented certificate with the CA texts (pins) instead of verifying
// its chain.
enum class ClientVerify { chain, pins };
ClientVerify clientVerifyOf(std::string_view word);

// "server-verify": "skip" checks nothing, "cert" pins the backend's certificate, anything else verifies.
enum class ServerVerify { chain, pins, skip };
ServerVerify serverVerifyOf(std::string_view word);

// "proxy-protocol": absent or empty sends none; none for any other word (the key checks refuse it).
enum class ProxyVersion { none, v1, v2 };
std::optional<ProxyVersion> proxyVersionOf(std::string_view word);

// "log": absent or empty logs nothing; none for any other word (the key checks refuse it).
enum class LogMode { off, errors, connections };
std::optional<LogMode> logModeOf(std::string_view word);

// "balance": absent or empty is "first"; none for any other word (the key checks refuse it).
enum class Balance { first, roundRobin, leastConnections };
std::optional<Balance> balanceOf(std::string_view word);

}  // namespace ferrygate
