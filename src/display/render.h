// display/render.h — line renderers for indented JSON: coloured and plain, with long strings wrapped and
// "\n" escapes shown as lines. Pure functions over text.
#pragma once
#include <string>
#include <string_view>

namespace ferrygate {

std::string ColorJSON(std::string_view text, std::string_view keyColour, int width);
std::string PlainJSON(std::string_view text, int width);
std::string multiLines(std::string_view text, int indent, int width, std::string_view mark);
std::string decodeEscapeText(std::string_view text);

}  // namespace ferrygate
