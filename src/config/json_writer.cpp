#include "config/json_writer.h"

namespace ferrygate {

// Placeholders until the record writer lands.
std::string EncodeConfig(const Config&, const JsonLayout&) { return "null"; }
std::string EncodeConfig(const file_form::Config&, const JsonLayout&) { return "null"; }
std::string EncodeJsonString(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace ferrygate
