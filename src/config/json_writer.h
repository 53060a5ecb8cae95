// SPDX-License-Identifier: BSD-2-Clause
// config/json_writer.h — the written form of the configuration records: every field in table order,
// absent lists as null, strings escaped as the hand-off file and the display expect.
#pragma once
#include <string>

#include "config/model.h"

namespace ferrygate {

// Layout of the written text: compact (one line), or one member per line with `indent` per level.
struct JsonLayout {
  bool compact = true;
  std::string indent;  // used when not compact: " " for the hand-off file, "    " for the display
};

std::string encodeConfig(const Config& record, const JsonLayout& layout);
std::string encodeConfig(const file_form::Config& record, const JsonLayout& layout);

// A JSON string literal in the written form's escaping.
std::string encodeJsonString(std::string_view text);
// The same literal appended to `out`.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace ferrygate
