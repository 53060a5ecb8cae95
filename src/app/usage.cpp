// SPDX-License-Identifier: BSD-2-Clause
#include "app/usage.h"

#include <charconv>
#include <string>

#include "base/console.h"
#include "base/format.h"
#include "base/options.h"
#include "base/text.h"
#include "config/lookup.h"

namespace ferrygate {

namespace {

// The revision keyword text of each source unit: main, config, common, usage, procattr, password.
constexpr std::string_view kRevisions[] = {"$Rev: 6137 $", "$Rev: 5502 $", "$Rev: 5502 $",
                                           "$Rev: 5389 $", "$Rev: 5347 $", "$Rev: 5546 $"};

// A decimal integer with an optional sign, or `fallback` when the whole text is not one.
int64_t AtoiDef(std::string_view text, int64_t fallback) {
  // std::from_chars accepts a leading "-" but not "+", so the plus is removed by hand. The check
  // below then refuses "+-5", which would otherwise pass as -5.
  const bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text[0] == '-')) return fallback;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: the error code catches overflow and text without digits, the end
  // pointer catches trailing characters as in "12a".
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

// Wraps the name in red and resets afterwards, so the colour does not run into the text that
// follows.
std::string option(std::string_view name) { return "\x1b[31m" + std::string(name) + "\x1b[0m"; }

// The directory line comes first in the search order shown and must bring its own line break. The
// finished block is used by two sections of the usage text.
std::string configHelp(const std::string& directoryLine) {
  return "     Specify a configuration file. By default, it uses the following files in order:\n" + directoryLine +
         "      - \x1b[38;5;27m~/ferrygate.json\x1b[0m\n"
         "      - \x1b[38;5;27m/etc/ferrygate/config.json\x1b[0m\n\n";
}

}  // namespace

// Raises buildNumber to the keyword's revision if that is higher, so the order of calls does not
// matter. For "$Rev: 6137 $" the part after the colon is " 6137 $"; dropping the last character
// and trimming leaves "6137". A keyword without a colon is ignored, and an unreadable number
// counts as 0.
void GetBuild(std::string_view keyword) {
  const size_t colon = keyword.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view number = keyword.substr(colon + 1);
  if (!number.empty()) number.remove_suffix(1);  // the closing "$"
  const int64_t revision = AtoiDef(trimSpace(number), 0);
  if (revision > buildNumber) buildNumber = revision;
}

// With the present table buildNumber ends up at 6137 or above, as 6137 is the highest entry.
void feedRevisions() {
  for (std::string_view keyword : kRevisions) GetBuild(keyword);
}

void showVersion() {
  // Both forms take the version and then the build, so one argument list serves either; a change
  // to the placeholders must be made in both.
  const std::string_view format =
      options.mono
          ? "\nFerryGate (version %s, build %d)\n"
          : "\n\x1b[38;5;13;1mFerryGate \x1b[0m(version \x1b[38;5;27m%s\x1b[0m, build \x1b[38;5;33m%d\x1b[0m)\n";
  writeStdout(formatText(format, {kVersion, static_cast<long long>(buildNumber)}));
}

// The usage text has no plain form: it is coloured whatever --mono says.
void showUsage() {
  // A failure to find the directory is not reported: the help then describes the place in words
  // instead of naming a path.
  const Result<std::string> dir = ExecDir();
  const std::string directoryLine =
      dir ? "      - \x1b[38;5;27m" + dir.value() +
                "/ferrygate.json\x1b[0m\n        (directory where the command is located)\n"
          : "      - \x1b[38;5;27mferrygate.json\x1b[0m in the directory where the command is located\n";
  const std::string configBlock = configHelp(directoryLine);
  // The reset at its end also closes the bold that each numbered heading opens before the program
  // name.
  const std::string program = "\x1b[0;34;1mferrygate\x1b[0m";
  const std::string configArg = option("--config") + "\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>";
  const std::string optMono = option("--mono"), optForeground = option("--foreground"),
                    optShowPid = option("--show-pid"), optDaemon = option("--daemon"), optShowCfg = option("--showcfg"),
                    optPassphrase = option("--passphrase"), optHelp = option("--help"),
                    optVersion = option("--version");
  // Built once because three of the four sections list this option; only the help section leaves
  // it out.
  const std::string monoEntry = "   " + optMono + "\n     Disable to colorize the output.\n\n";

  // The whole text is collected first and written with a single call at the end. Option
  // descriptions here are separate from those in the option table, so a changed option needs both
  // places edited.
  std::string text = "\x1b[1mUsage:\x1b[0m\n\n";
  text += "\x1b[1m1. " + program + " " + configArg + " [" + optMono + "] [" + optForeground + "] [" + optShowPid +
          "] [" + optDaemon + "]\n\n";
  text += "   Run as daemon service.\n\n";
  text += "   " + configArg + "\n" + configBlock;
  text += "   " + optForeground + "\n     Running in the foreground, don't create fork process.\n\n";
  text += "   " + optShowPid + "\n     Display process ID.\n\n";
  text += monoEntry;
  text += "   " + optDaemon + "\n     Create fork process with configured user and group (internal used).\n\n";
  text +=
      "\x1b[1m2. " + program + " " + optShowCfg + " [" + configArg + "] [" + optPassphrase + "] [" + optMono + "]\n\n";
  text += "   Display current configuration.\n\n";
  text += "   " + optShowCfg + "\n     Show current configuration.\n\n";
  text += "   " + configArg + "\n" + configBlock;
  text += "   " + optPassphrase + "\n     Whether to display pass phrase when displaying configuration.\n\n";
  text += monoEntry;
  text += "\x1b[1m3. " + program + " " + optHelp + "\n\n";
  text += "   Display usage.\n\n";
  text += "   " + optHelp + "\n     Display the usage.\n\n";
  text += "\x1b[1m4. " + program + " " + optVersion + " [" + optMono + "]\n\n";
  text += "   Display version information.\n\n";
  text += "   " + optVersion + "\n      Display version information.\n\n";
  text += monoEntry;
  writeStdout(text);
}

}  // namespace ferrygate
