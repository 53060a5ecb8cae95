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

// Reads the first default candidate that exists; a candidate that is missing (or includes a missing file)
// is passed over, any other failure ends the process.
bool readCandidate(const std::string& candidate) {
  const MaybeError err = ReadConfigFile(config, candidate);
  if (err && err->isNotFound()) return false;
  fatalIf(err, 3, kConfigReadFailed, {candidate});
  configPath = candidate;
  return true;
}

}  // namespace

MaybeError ReadConfigFile(Config& into, const std::string& path, std::vector<std::string>* includedFiles) {
  Result<std::string> text = readFileText(path, FileKinds::regularOrPipe);
  if (!text) return text.error();
  std::vector<std::string> included;
  Result<std::string> json = PreprocessJson(text.value(), path, &included);
  wipeSecret(text.value());  // a hand-off, or a configuration with pass phrases: only the records keep them
  if (includedFiles != nullptr) includedFiles->insert(includedFiles->end(), included.begin(), included.end());
  if (!json) return json.error();
  into.SourceFiles = {path};
  into.SourceFiles.insert(into.SourceFiles.end(), included.begin(), included.end());
  MaybeError decoded = decodeConfig(json.value(), into);
  wipeSecret(json.value());
  if (decoded) return decoded;
  return checkOptionalKeys(into);
}

void readConfig() {
  if (!options.configFile.empty()) {
    configPath = options.configFile;
    const Result<std::string> abs = absPath(options.configFile);
    fatalIf(abs.err(), 1, "Cannot get the absolute path to configuration file: %s.", {options.configFile});
    fatalIf(ReadConfigFile(config, abs.value()), 3, kConfigReadFailed, {abs.value()});
    return;
  }

  // Each directory is looked up only when its turn comes, so a failing lookup is not reported after an
  // earlier candidate has been read.
  const struct {
    std::function<Result<std::string>()> dir;
    const char* failure;
  } directories[] = {{HomeDir, "Failed to fetch home path."}, {ExecDir, "Failed to fetch executable path."}};
  for (const auto& d : directories) {
    const Result<std::string> dir = d.dir();
    if (warnIf(dir.err(), d.failure)) continue;
    if (readCandidate(joinPath(dir.value(), "ferrygate.json"))) return;
  }
  if (readCandidate("/etc/ferrygate/config.json")) return;
  fatal(2, "Cannot find configuration file.");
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
