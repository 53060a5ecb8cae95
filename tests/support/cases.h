// tests/support/cases.h — helpers for tables of test cases: case names, and expected texts that name a
// path only known when the case runs.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace ferrygate::test {

// The suffix of each case's test name: INSTANTIATE_TEST_SUITE_P(..., testing::Values(...), CaseName()).
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& test) const {
    return test.param.name;
  }
};

// `pattern` with its first "$" replaced by `path`.
inline std::string WithPath(const std::string& pattern, const std::string& path) {
  const size_t at = pattern.find('$');
  return at == std::string::npos ? pattern : pattern.substr(0, at) + path + pattern.substr(at + 1);
}

}  // namespace ferrygate::test
