#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// What the tests' tables of cases share.
namespace testsupport {

// Names each case of a parameterized table after its `name` field, so that
// ctest lists Suite/Test/CaseName rather than the parameter's bytes:
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, testing::Values(...), testsupport::CaseName());
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

// The text with every occurrence of each placeholder replaced by its value,
// for expected texts that name paths only known when the case runs:
//   Expand("{T}/x", {{"{T}", target}})
std::string Expand(std::string text, std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace testsupport
