// SPDX-License-Identifier: BSD-2-Clause
#include "config/lookup.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "base/console.h"
#include "base/files.h"
#include "base/options.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "config/json_reader.h"
#include "config/key_checks.h"
#include "config/preprocess.h"
#include "config/secrets.h"

namespace ferrygate {
namespace {

// Runs a helper program found on PATH with our environment, standard input and error on the null device,
// and returns its output trimmed of line feeds, carriage returns, tabs and spaces.
Result<std::string> trimmedOutput(const std::string& path, std::vector<std::string> argv) {
  const std::string name = argv.front();
  const Result<ProcessOutput> run =
      runProcess({path, std::move(argv), std::nullopt, Stdio::null(), Stdio::capture(), Stdio::null()});
  if (!run) return run.error();
  if (!run.value().status.success()) return exitError(name, run.value().status);
  return std::string(trimBytes(run.value().out, "\n\r\t "));
}

// The home field of a passwd line (name:password:uid:gid:comment:home:shell, the shell keeping any further
// colons); none when the line has too few fields.
std::optional<std::string> homeField(std::string_view line) {
  const std::vector<std::string_view> fields = split(line, ':');
  if (fields.size() < 6) return std::nullopt;
  return std::string(fields[5]);
}

}  // namespace

MaybeError readConfigRecords(Config& into, const std::string& path, std::vector<std::string>* includedFiles,
                             std::vector<UnknownKey>* unknownKeys) {
  Result<std::string> text = readFileText(path, FileKinds::regularOrPipe);
  if (!text) return text.error();
  std::vector<std::string> included;
  Result<std::string> json = PreprocessJson(text.value(), path, &included);
  wipeSecret(text.value());  // a hand-off, or a configuration with pass phrases: only the records keep them
  if (includedFiles != nullptr) includedFiles->insert(includedFiles->end(), included.begin(), included.end());
  if (!json) return json.error();
  into.SourceFiles = {path};
  into.SourceFiles.insert(into.SourceFiles.end(), included.begin(), included.end());
  MaybeError decoded = decodeConfig(json.value(), into, unknownKeys);
  wipeSecret(json.value());
  return decoded;
}

MaybeError ReadConfigFile(Config& into, const std::string& path, std::vector<std::string>* includedFiles) {
  if (MaybeError failed = readConfigRecords(into, path, includedFiles)) return failed;
  return checkOptionalKeys(into);
}

std::optional<ConfigReadFailure> findConfig(const std::function<MaybeError(const std::string& path)>& read) {
  if (!options.configFile.empty()) {
    configPath = options.configFile;
    const Result<std::string> abs = absPath(options.configFile);
    if (!abs)
      return ConfigReadFailure{
          1, "Cannot get the absolute path to configuration file: %s.", {options.configFile}, abs.error()};
    if (MaybeError failed = read(abs.value())) return ConfigReadFailure{3, kConfigReadFailed, {abs.value()}, failed};
    return std::nullopt;
  }

  // Each directory is looked up only when its turn comes, so a failing lookup is not reported after an
  // earlier candidate has been read. A candidate that is missing (or includes a missing file) is passed
  // over; any other failure ends the search.
  const struct {
    std::function<Result<std::string>()> dir;
    const char* failure;
  } directories[] = {{HomeDir, "Failed to fetch home path."}, {ExecDir, "Failed to fetch executable path."}};
  std::vector<std::string> candidates;
  for (const auto& d : directories) {
    const Result<std::string> dir = d.dir();
    if (warnIf(dir.err(), d.failure)) continue;
    const std::string candidate = joinPath(dir.value(), "ferrygate.json");
    const MaybeError failed = read(candidate);
    if (failed && failed->isNotFound()) continue;
    if (failed) return ConfigReadFailure{3, kConfigReadFailed, {candidate}, failed};
    configPath = candidate;
    return std::nullopt;
  }
  const std::string last = "/etc/ferrygate/config.json";
  const MaybeError failed = read(last);
  if (!failed) {
    configPath = last;
    return std::nullopt;
  }
  if (!failed->isNotFound()) return ConfigReadFailure{3, kConfigReadFailed, {last}, failed};
  return ConfigReadFailure{2, "Cannot find configuration file.", {}, std::nullopt};
}

void readConfig() {
  const std::optional<ConfigReadFailure> failure =
      findConfig([](const std::string& path) { return ReadConfigFile(config, path); });
  if (!failure) return;
  fatalIf(failure->error, failure->status, failure->format, failure->args);
  fatal(failure->status, failure->format, failure->args);
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);

  // The passwd entry next, when getent is there and gives a usable line.
  if (const Result<std::string> getent = lookPath("getent")) {
    const Result<std::string> line = trimmedOutput(getent.value(), {"getent", "passwd", std::to_string(::getuid())});
    if (!line) return line.error();
    if (std::optional<std::string> field = homeField(line.value())) return *field;
  }

  const Result<std::string> sh = lookPath("sh");
  if (!sh) return sh.error();
  const Result<std::string> dir = trimmedOutput(sh.value(), {"sh", "-c", "cd && pwd"});
  if (!dir) return dir.error();
  if (dir.value().empty()) return Error{"Blank output when reading home directory."};
  return dir.value();
}

Result<std::string> ExecDir() {
  const Result<std::string> program = lookPath(programName);
  if (!program) return program.error();
  const Result<std::string> abs = absPath(program.value());
  if (!abs) return abs.error();
  return dirPath(abs.value());
}

}  // namespace ferrygate
