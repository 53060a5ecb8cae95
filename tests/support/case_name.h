// SPDX-License-Identifier: BSD-2-Clause
// tests/support/case_name.h — names for the cases of parameterised tests, so that each case is listed and
// runs alone: --gtest_filter='*/the_pin_word_is_case_sensitive'.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ferrygate::test {

// `text` as a test name: letters and digits kept, every run of other bytes one '_'.
std::string caseName(std::string_view text);

// The name of a case known by its place in the table, with a hint of what it holds: "7_maxVersion_tls1_2".
std::string caseName(size_t index, std::string_view hint);
// The same with the words of a command line as the hint: "3_config_a_json_mono".
std::string caseName(size_t index, const std::vector<std::string>& words);

// The name generator for tables whose cases carry a `name`.
struct ByCaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return caseName(info.param.name);
  }
};

// The name generator for tables whose cases carry a command line `args`, named by place and words.
struct ByArgs {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return caseName(info.index, info.param.args);
  }
};

// The name generator for tables of signal numbers: "SIGTERM".
struct BySignal {
  std::string operator()(const testing::TestParamInfo<int>& info) const;
};

// `pattern` with its first "$" replaced by `path`: an expected text naming a path only known when the case runs.
inline std::string withPath(const std::string& pattern, const std::string& path) {
  const size_t at = pattern.find('$');
  return at == std::string::npos ? pattern : pattern.substr(0, at) + path + pattern.substr(at + 1);
}

}  // namespace ferrygate::test
