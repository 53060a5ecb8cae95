// SPDX-License-Identifier: BSD-2-Clause
#include "app/options.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/console.h"
#include "base/format.h"
#include "base/options.h"

namespace ferrygate {

namespace {

// One option: a switch (flag set) or the one text option (text set). An option that is not listed is scanned
// like the others but left out of the option listing, which stays the specified one.
struct OptionDef {
  std::string_view name;
  std::string_view help;
  bool Options::*flag = nullptr;
  std::string Options::*text = nullptr;
  bool listed = true;
};

// In registration order; the listing sorts them by name.
const std::array<OptionDef, 10> kOptions = {{
    {"foreground", "Running in the foreground, don't create fork process.", &Options::foreground},
    {"daemon", "Create fork process with configured user and group (internal used).", &Options::daemon},
    {"show-pid", "Show process ID.", &Options::showPid},
    {"showcfg", "Show current configuration.", &Options::showCfg},
    {"passphrase", "Whether to display pass phrase when displaying configuration.", &Options::showPassphrase},
    {"help", "Display the usage.", &Options::help},
    {"version", "Display version information.", &Options::version},
    {"mono", "Disable to colorize the output.", &Options::mono},
    {"config", "Specify a configuration file.", nullptr, &Options::configFile},
    {"check", "Check the configuration and every file it names, then end.", &Options::check, nullptr, false},
}};

// Matches the whole name exactly, with no abbreviations. The result points into kOptions, so it
// stays valid for the life of the program.
const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& def : kOptions) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

// An empty result means "not a boolean" and is kept apart from false, so "--mono=yes" and
// "--mono=" become errors instead of switching the option off.
std::optional<bool> parseSwitch(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == no) return false;
  }
  return std::nullopt;
}

ScanOutcome failed(ScanOutcome outcome, std::string line) {
  outcome.failure = std::move(line);
  return outcome;
}

}  // namespace

ScanOutcome scanArguments(const std::vector<std::string>& args) {
  ScanOutcome outcome;
  Options& values = outcome.values;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" or a plain word ends the scan without an error: in "--mono x --help" the help
    // switch stays off.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    // One dash or two mean the same. As "--" was excluded above, at least one character is left,
    // so reading name[0] is valid; "---x" leaves "-x" and is refused.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=') return failed(outcome, formatText("bad flag syntax: %s", {arg}));

    // The name ends at the first "=" after its first character; the rest is the value.
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "--config=a=b" gives the value "a=b". The value must be cut
    // before the name is shortened.
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      // Reached only because the table has no "h" entry. Arguments after it are not examined,
      // while an error before it has already returned.
      if (name == "h") {
        outcome.listingAsked = true;
        return outcome;
      }
      return failed(outcome, formatText("flag provided but not defined: -%s", {name}));
    }

    if (def->flag != nullptr) {
      // A bare switch means on. It never takes the next argument: in "--mono false" the word
      // "false" ends the scan.
      const std::optional<bool> on = value ? parseSwitch(*value) : true;
      if (!on) {
        return failed(outcome, formatText("invalid boolean value %q for -%s: %v", {*value, name, "parse error"}));
      }
      // A repeated option overwrites the earlier value, so the last one wins.
      values.*def->flag = *on;
      continue;
    }
    // The text option takes the next argument, whatever it looks like, when it has no "=".
    if (!value) {
      if (i + 1 == args.size()) return failed(outcome, formatText("flag needs an argument: -%s", {name}));
      // Advancing the index consumes the argument, so the loop does not scan it as an option too.
      value = args[++i];
    }
    values.*def->text = std::string(*value);
  }
  return outcome;
}

std::string optionListing(std::string_view program) {
  std::vector<const OptionDef*> sorted;
  for (const OptionDef& def : kOptions) {
    if (def.listed) sorted.push_back(&def);
  }
  std::sort(sorted.begin(), sorted.end(), [](const OptionDef* a, const OptionDef* b) { return a->name < b->name; });

  std::string listing = formatText("Usage of %s:\n", {program});
  for (const OptionDef* def : sorted) {
    listing += "  -" + std::string(def->name) + (def->text != nullptr ? " string" : "") + "\n    \t" +
               std::string(def->help) + "\n";
  }
  return listing;
}

void scanOptions(int argc, char** argv) {
  programName = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  // With argc 0 the minimum is 0, so the range is empty instead of starting past its end.
  const ScanOutcome outcome = scanArguments(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  // Option errors are not reports: a plain line, the listing, and nothing on standard output.
  if (outcome.failure) {
    writeStderr(*outcome.failure + "\n" + optionListing(programName));
    ::_exit(2);
  }
  if (outcome.listingAsked) {
    writeStderr(optionListing(programName));
    ::_exit(0);
  }
  options = outcome.values;
}

void checkModes() {
  // --check is a mode too; the report keeps its specified text, which names the specified modes only.
  const int modes = int{options.foreground} + int{options.daemon} + int{options.showCfg} + int{options.help} +
                    int{options.version} + int{options.check};
  if (modes > 1) {
    fatal(1, "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.");
  }
}

}  // namespace ferrygate
