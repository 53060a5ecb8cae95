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

// An answer may come with an error: the bytes read before the input ended are returned with the
// end-of-input error, and callers drop such an answer.
struct PasswordAnswer {
  std::string answer;
  MaybeError error;
};

// Writes `prompt` to `sink`, reads one line (however long) from standard input and returns it trimmed of
// Unicode white space; every return writes one line feed to `sink` first. On a terminal, echo is switched
// off around the read by running /bin/stty ("-echo", then "echo") with an empty environment; a termination
// signal (SIGINT, SIGTERM, SIGQUIT, SIGHUP) arriving meanwhile switches echo back on before the process
// ends. Bytes read past the line stay for the next prompt.
PasswordAnswer GetPassword(std::string_view prompt, const TextSink& sink);

}  // namespace ferrygate
