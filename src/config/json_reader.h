// SPDX-License-Identifier: BSD-2-Clause
// config/json_reader.h — decodes JSON text into the configuration records by their field tables:
// keys matched exactly, then case-insensitively; unknown keys skipped; null keeps scalars and makes lists
// absent; integers only as JSON integers within int64; invalid UTF-8 read as U+FFFD; objects and arrays
// nest at most 512 deep.
#pragma once
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/model.h"
#include "config/unknown_keys.h"

namespace ferrygate {

// Keys that fill no field are skipped; with `unknownKeys` given, each is also noted there.
MaybeError decodeConfig(std::string_view json, Config& into, std::vector<UnknownKey>* unknownKeys = nullptr);
MaybeError decodeConfig(std::string_view json, file_form::Config& into);

}  // namespace ferrygate
