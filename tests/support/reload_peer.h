// SPDX-License-Identifier: BSD-2-Clause
// tests/support/reload_peer.h — what reload tests need around a running daemon: a SIGHUP and the wait for
// its outcome, and the name of the certificate a TLS listener presents right now.
#pragma once
#include <string>

#include "support/daemon.h"
#include "support/stream_peer.h"

namespace ferrygate::test {

inline const std::string kReloaded = "SUCCESS: Reload successfully.";
inline const std::string kReloadFailed = "WARNING: Failed to reload configuration: ";

// Sends SIGHUP and waits until the `nth` outcome of a reload (success or failure) has been reported.
bool reloadAndWait(Daemon& daemon, size_t nth);
// Waits until the `nth` outcome has been reported (a reload the daemon started by itself).
bool waitForOutcomes(Daemon& daemon, size_t nth);
// How many reload outcomes (successes and failures) the daemon has reported.
size_t reloadOutcomes(Daemon& daemon);

// The subject CN of the certificate the peer's TLS server presented; empty for none.
std::string presentedName(const StreamPeer& peer);
// A TLS client on 127.0.0.1:port that exchanges `data` once; the name it was presented, or empty when the
// handshake or the echo failed.
std::string echoOverTls(int port, const std::string& data);

}  // namespace ferrygate::test
