// config/json_reader.h — decodes JSON text into the configuration records by their field tables:
// keys matched exactly, then case-insensitively; unknown keys skipped; null keeps scalars and makes lists
// absent; integers only as JSON integers within int64; invalid UTF-8 read as U+FFFD.
#pragma once
#include <string_view>

#include "base/error.h"
#include "config/model.h"

namespace ferrygate {

MaybeError decodeConfig(std::string_view json, Config& into);
MaybeError decodeConfig(std::string_view json, file_form::Config& into);

}  // namespace ferrygate
