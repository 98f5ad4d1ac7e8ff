/*
 * Checks which values of the INSTALLER_DEBUG environment variable turn debugging on. Each case
 * sets or unsets the variable, asks the configuration and unsets it again, so no value leaks into
 * the next case.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "cfg/config.h"
#include "testsupport/tables.h"

namespace {

// No `value` means the variable is unset, which is a different case from an empty string.
struct SwitchCase {
  std::string name;
  std::optional<std::string> value;
  bool on;
};

// The quotes make blanks visible, so "1 " can be told from "1".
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

// Values are matched whole, without trimming or folding case: "True" is on, but "tRUE" and " 1"
// are off.
INSTANTIATE_TEST_SUITE_P(
    Values, DebuggingSwitchTest,
    testing::Values(SwitchCase{"One", "1", true}, SwitchCase{"LowerT", "t", true}, SwitchCase{"UpperT", "T", true},
                    SwitchCase{"UpperTrue", "TRUE", true}, SwitchCase{"LowerTrue", "true", true},
                    SwitchCase{"CapitalTrue", "True", true}, SwitchCase{"Unset", std::nullopt, false},
                    SwitchCase{"Empty", "", false}, SwitchCase{"MixedCaseTrue", "tRUE", false},
                    SwitchCase{"TrailingBlank", "1 ", false}, SwitchCase{"LeadingBlank", " 1", false},
                    SwitchCase{"Yes", "yes", false}, SwitchCase{"On", "on", false}, SwitchCase{"Zero", "0", false}),
    testsupport::CaseName());

}  // namespace
