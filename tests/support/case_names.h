// tests/support/case_names.h — names the cases of a parameterised test by their `name` field.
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

}  // namespace ferrygate::test
