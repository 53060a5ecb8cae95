#include "config/lookup.h"

#include "base/console.h"
#include "base/options.h"
#include "base/paths.h"
#include "config/json_reader.h"

namespace ferrygate {

// Placeholders until the file lookup lands: --config only.
MaybeError ReadConfigFile(Config&, const std::string&) { return std::nullopt; }
void readConfig() { configPath = configFile; }
Result<std::string> HomeDir() { return Error{"not implemented"}; }
Result<std::string> ExecDir() { return Error{"not implemented"}; }

}  // namespace ferrygate
