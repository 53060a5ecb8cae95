#include "config/preprocess.h"

namespace ferrygate {

// Placeholder until the line-oriented preprocessor lands: plain JSON passes through unchanged.
Result<std::string> PreprocessJson(std::string_view text, const std::string& /*path*/) { return std::string(text); }

MaybeError checkJsonError(std::string_view, std::string_view, const std::string&, int) { return std::nullopt; }

}  // namespace ferrygate
