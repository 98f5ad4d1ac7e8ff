#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "cfg/config.h"

namespace {

struct SwitchCase {
  std::optional<std::string> value;
  bool on;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << '"' << c.value.value_or("(unset)") << '"'; }

class DebuggingSwitchTest : public testing::TestWithParam<SwitchCase> {};

TEST_P(DebuggingSwitchTest, AcceptsExactlySixValues) {
  const SwitchCase& c = GetParam();
  if (c.value) {
    ::setenv("INSTALLER_DEBUG", c.value->c_str(), 1);
  } else {
    ::unsetenv("INSTALLER_DEBUG");
  }
  EXPECT_EQ(cfg::IsDebugging(), c.on) << c.value.value_or("(unset)");
  ::unsetenv("INSTALLER_DEBUG");
}

INSTANTIATE_TEST_SUITE_P(
    Values, DebuggingSwitchTest,
    testing::Values(SwitchCase{"1", true}, SwitchCase{"t", true}, SwitchCase{"T", true},
                    SwitchCase{"TRUE", true}, SwitchCase{"true", true}, SwitchCase{"True", true},
                    SwitchCase{std::nullopt, false}, SwitchCase{"", false}, SwitchCase{"tRUE", false},
                    SwitchCase{"1 ", false}, SwitchCase{" 1", false}, SwitchCase{"yes", false},
                    SwitchCase{"on", false}, SwitchCase{"0", false}));

}  // namespace
