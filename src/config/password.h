// SPDX-License-Identifier: BSD-2-Clause
// config/password.h — the pass-phrase prompt: one line from standard input, read with the terminal's echo
// switched off when standard input is a terminal.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrygate {

// Where the prompt and the closing line feed go (standard error for the certificate loader).
using TextSink = std::function<void(std::string_view)>;

// Writes `prompt` to `sink`, reads one line (however long) from standard input and returns it trimmed of
// Unicode white space; every return writes one line feed to `sink` first. On a terminal, echo is switched
// off around the read by running /bin/stty ("-echo", then "echo") with an empty environment; a termination
// signal (SIGINT, SIGTERM, SIGQUIT, SIGHUP) arriving meanwhile switches echo back on before the process
// ends. Bytes read past the line stay for the next prompt. Input that ends before a line feed is an error
// (what it held is dropped), and so is a failed stty.
Result<std::string> GetPassword(std::string_view prompt, const TextSink& sink);

}  // namespace ferrygate
