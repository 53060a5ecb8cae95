#include "config/json_reader.h"

namespace ferrygate {

// Placeholders until the record decoder lands.
MaybeError DecodeConfig(std::string_view, Config&) { return Error{"not implemented"}; }
MaybeError DecodeConfig(std::string_view, file_form::Config&) { return Error{"not implemented"}; }

}  // namespace ferrygate
