// The machine's architecture from the outcome of the system control, as the
// stand-in reports it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/platform.h"
#include "testsupport/machine.h"
#include "testsupport/tables.h"

namespace {

// Checks how the platform pair and the arm64 predicate follow from one system control. Each case
// plants a raw value, written as the hex of its bytes, through a scoped object, and both functions
// are asked while that object lives. In the table the four bytes of a little-endian 1 alone give
// arm64; an unknown control, another value, another size or broken hex gives amd64.
struct ControlCase {
  std::string name;
  std::optional<std::string> control;  // nullopt: the system does not know the control
  std::string architecture;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class SystemInfo : public testing::TestWithParam<ControlCase> {};

TEST_P(SystemInfo, MapsTheControlToTheArchitecture) {
  const ControlCase& c = GetParam();
  testsupport::ScopedProcTranslated control(c.control);
  EXPECT_EQ(platform::SystemInfo(), std::make_pair(std::string("darwin"), c.architecture));
  EXPECT_EQ(platform::IsMacArm64(), c.architecture == "arm64");
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SystemInfo,
    testing::Values(ControlCase{"Unknown", std::nullopt, "amd64"}, ControlCase{"One", "01000000", "arm64"},
                    ControlCase{"ZeroIsNative", "00000000", "amd64"}, ControlCase{"ZeroUpperCaseHex", "0A000000", "amd64"},
                    ControlCase{"Two", "02000000", "amd64"}, ControlCase{"OneBigEndian", "00000001", "amd64"},
                    ControlCase{"AllBitsSet", "FFffFFff", "amd64"},
                    ControlCase{"EightBytes", "0100000000000000", "amd64"}, ControlCase{"TwoBytes", "0100", "amd64"},
                    ControlCase{"Empty", "", "amd64"}, ControlCase{"HalfAByte", "0100000", "amd64"},
                    ControlCase{"NotHex", "0x000000", "amd64"}),
    testsupport::CaseName());

TEST(SystemInfo, AsksAnewOnEveryCall) {
  testsupport::ScopedProcTranslated arm64("01000000");
  EXPECT_TRUE(platform::IsMacArm64());
  // This override starts while the first is still in scope, so the answer has to change between
  // two calls in one process. A result kept from the first call would still be true here.
  testsupport::ScopedProcTranslated unknown(std::nullopt);
  EXPECT_FALSE(platform::IsMacArm64());
}

}  // namespace
