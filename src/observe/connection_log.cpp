// SPDX-License-Identifier: BSD-2-Clause
#include "observe/connection_log.h"

#include <time.h>

#include <atomic>
#include <cstdio>

#include "base/console.h"
#include "net/net.h"

namespace ferrygate {

namespace {

std::atomic<LogMode> logMode{LogMode::off};

LogMode currentMode() { return logMode.load(std::memory_order_relaxed); }

bool failedEarly(const ConnectionFacts& facts) {
  return facts.end == ConnectionEnd::handshakeFailed || facts.end == ConnectionEnd::dialFailed ||
         facts.end == ConnectionEnd::proxyRefused || facts.end == ConnectionEnd::routeRefused ||
         facts.end == ConnectionEnd::clientRefused;
}

bool needsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7f || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

void appendQuoted(std::string& line, std::string_view value) {
  line += '"';
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': line += "\\\""; break;
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default:
        if (byte < ' ' || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          line += escaped;
        } else {
          line += c;
        }
    }
  }
  line += '"';
}

std::string endpointText(const std::optional<Tcp::endpoint>& endpoint) {
  if (!endpoint) return {};
  return addressText(endpoint->address().to_string(), endpoint->port());
}

}  // namespace

void setConnectionLog(LogMode mode) { logMode.store(mode, std::memory_order_relaxed); }

std::unique_ptr<ConnectionFacts> openFacts(std::shared_ptr<const Tunnel> tunnel, const Tcp::socket& client) {
  if (currentMode() == LogMode::off) return nullptr;
  auto facts = std::make_unique<ConnectionFacts>();
  facts->tunnel = std::move(tunnel);
  facts->client = peerOf(client);
  return facts;
}

void noteBackend(ConnectionFacts* facts, const Tcp::socket& backend) {
  if (facts != nullptr) facts->backend = peerOf(backend);
}

void noteHandshake(ConnectionFacts* facts, const SSL* ssl, const asio::error_code& failure, HandshakeFailure reason) {
  if (facts == nullptr) return;
  if (failure) facts->handshakeFailed(reason);
  else if (currentMode() != LogMode::connections) return;
  if (ssl != nullptr) facts->noteTls(ssl);
}

void logConnection(std::unique_ptr<ConnectionFacts> facts) {
  if (!facts) return;
  const LogMode mode = currentMode();
  if (mode == LogMode::off || (mode == LogMode::errors && !failedEarly(*facts))) return;
  writeStderr(connectionLine(*facts, std::chrono::system_clock::now()));
}

std::string connectionLine(const ConnectionFacts& facts, std::chrono::system_clock::time_point now) {
  const auto duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - facts.start);
  const bool routed = facts.tunnel && facts.tunnel->Routes;
  std::string backend = endpointText(facts.backend);
  if (backend.empty() && routed) backend = facts.routeBackend;
  else if (backend.empty() && facts.tunnel)
    backend = addressText(shownHost(facts.tunnel->Connect), shownPort(facts.tunnel->Connect));

  std::string line;
  line.reserve(256);
  appendField(line, "ts", rfc3339Millis(now));
  appendField(line, "tunnel", facts.tunnel ? facts.tunnel->Name() : std::string());
  appendField(line, "client", endpointText(facts.client));
  appendField(line, "backend", backend);
  if (routed) appendField(line, "route", facts.route);
  appendField(line, "tls", facts.tls);
  appendField(line, "cipher", facts.cipher);
  appendField(line, "sni", facts.sni);
  appendField(line, "alpn", facts.alpn);
  appendField(line, "client_subject", facts.clientSubject);
  appendField(line, "bytes_in", std::to_string(facts.bytesIn));
  appendField(line, "bytes_out", std::to_string(facts.bytesOut));
  appendField(line, "duration_ms", std::to_string(duration.count()));
  appendField(line, "end", facts.endText());
  line += '\n';
  return line;
}

void appendField(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  if (needsQuotes(value)) appendQuoted(line, value);
  else line += value;
}

std::string rfc3339Millis(std::chrono::system_clock::time_point time) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  const time_t seconds = static_cast<time_t>(sinceEpoch.count() / 1000);
  const auto millis = static_cast<int>(sinceEpoch.count() % 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

}  // namespace ferrygate
