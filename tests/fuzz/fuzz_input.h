// SPDX-License-Identifier: BSD-2-Clause
// tests/fuzz/fuzz_input.h — turns one fuzz input into the pieces a target needs: NUL-separated parts and
// small numbers taken from the front.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrygate::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte as a number (0 once the input is used up).
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto value = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  // What is left, unsplit.
  std::string_view rest() const { return rest_; }
  // What is left, split at NUL bytes into at most `most` parts (the last one keeps any further NULs).
  std::vector<std::string_view> parts(size_t most) const {
    std::vector<std::string_view> out;
    std::string_view text = rest_;
    while (out.size() + 1 < most) {
      const size_t at = text.find('\0');
      if (at == std::string_view::npos) break;
      out.push_back(text.substr(0, at));
      text.remove_prefix(at + 1);
    }
    out.push_back(text);
    return out;
  }

 private:
  std::string_view rest_;
};

// Ends the run with libFuzzer's crash report when a property that must hold for every input does not.
#define FUZZ_CHECK(condition)           \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

}  // namespace ferrygate::fuzz
