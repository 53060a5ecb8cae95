#include "display/render.h"

namespace ferrygate {

// Placeholders until the renderers land.
std::string ColorJSON(std::string_view text, std::string_view, int) { return std::string(text); }
std::string PlainJSON(std::string_view text, int) { return std::string(text); }
std::string multiLines(std::string_view text, int, int, std::string_view) { return std::string(text); }
std::string decodeEscapeText(std::string_view text) { return std::string(text); }

}  // namespace ferrygate
