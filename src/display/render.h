// SPDX-License-Identifier: BSD-2-Clause
// display/render.h — line renderers for indented JSON: coloured and plain, with long strings wrapped and
// "\n" escapes shown as lines. Pure functions over text.
#pragma once
#include <string>
#include <string_view>

namespace ferrygate {

// Coloured console text; an empty key colour selects "34". Ends with one more line feed than PlainJSON.
std::string ColorJSON(std::string_view text, std::string_view keyColour, int width);
// The same layout without colour sequences.
std::string PlainJSON(std::string_view text, int width);
// Breaks `text` into chunks that fit `width` for a value starting at column `indent + 2`; each break is a
// blank, `mark` and a line feed, continuation lines are indented. Width 0 leaves the text as it is. Byte cuts.
std::string multiLines(std::string_view text, int indent, int width, std::string_view mark);
// Shows the writer's escapes "\u0026", "\u003c" and "\u003e" as "&", "<" and ">" again.
std::string decodeEscapeText(std::string_view text);

}  // namespace ferrygate
